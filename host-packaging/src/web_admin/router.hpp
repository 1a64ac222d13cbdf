#pragma once
// The one request router both administration listeners serve: the route table, the page
// files, and the request checks every request passes before a handler runs.

#include <memory>
#include <optional>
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

// The request checks on the head alone (version 505, source 403, Host 421, listener kind 500,
// Origin 403): a bare refusal, or none. The transport runs them before it reads any body.
std::optional<Response> refuse_request(const Administration& administration, const Request& request);

// The request checks, the handler stack under the request deadline (504) or 413 for a body the
// transport did not read, and the security headers on every answer that passed the checks. A
// successful POST wakes the status notifier.
platform::runtime::Task<Response> secure_request(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin
