#pragma once
// GET "/api/identity": the host's public identity text with the same text as a QR code, for
// linking the host to the owner's account.

#include <memory>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::identity {

platform::runtime::Task<Response> show(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin::identity
