#pragma once
// The one request router both administration listeners serve: the route table, the page
// files, and the request checks every request passes before a handler runs.

#include <memory>
#include <span>
#include <string_view>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin {

using Handler = platform::runtime::Task<Response> (*)(std::shared_ptr<Administration>, Request);

struct Route {
  std::string_view method;
  std::string_view path;  // "{identity}" matches one path segment
  Handler handler;
};

std::span<const Route> route_table();

// The handler's answer, 404 for a path outside the table, 405 for a method the path lacks.
// GET routes also answer HEAD.
platform::runtime::Task<Response> dispatch(std::shared_ptr<Administration> administration, Request request);

// The request checks (version 505, source 403, Host 421, listener kind 500, Origin 403; bare
// answers), the handler stack under the request deadline (504), and the security headers on
// every answer that reached it. A successful POST wakes the status notifier.
platform::runtime::Task<Response> secure_request(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin
