#pragma once
// POST "/api/login" and POST "/api/logout".

#include <memory>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin {

platform::runtime::Task<Response> login(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> logout(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin
