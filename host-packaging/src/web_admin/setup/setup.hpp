#pragma once
// The first-run setup endpoints, answered without a session: GET "/api/setup", GET
// "/api/launcher", POST "/api/setup/password" and POST "/api/local-session".

#include <memory>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::setup {

inline constexpr std::size_t PASSWORD_MIN_BYTES = 12;
inline constexpr std::size_t PASSWORD_MAX_BYTES = 256;

platform::runtime::Task<Response> show(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> prove(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> complete(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> local_session(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin::setup
