#pragma once
// POST "/api/login" and POST "/api/logout", and the answer of every sign-in.

#include <memory>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin {

// 204 with the session's cookie and, in the CSRF header, its token: the only answers that
// hand the token out are those of a sign-in, a first-run setup and a local session.
Response signed_in(const OpenedSession& session);

platform::runtime::Task<Response> login(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> logout(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin
