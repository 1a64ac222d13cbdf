#pragma once
// The status document of the administration page, GET "/api/status", and the two lifecycle
// endpoints POST "/api/start" and POST "/api/stop", which answer once the backend has
// reached the asked state, has failed, or 90 seconds have passed.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::status {

inline constexpr auto CHANGE_DEADLINE = std::chrono::seconds(90);
inline constexpr std::size_t HOST_NAME_MAX_BYTES = 48;
inline constexpr std::string_view PACKAGE_VERSION = "0.2.31-1";

// The 27 keys in their order; 500 when a source cannot be read. Its "csrf" is always empty:
// the token goes out only in the answer of a sign-in, never in what a read answers.
std::expected<nlohmann::ordered_json, unsigned> snapshot(const Administration& administration);
// The same from a host view the caller already holds.
nlohmann::ordered_json snapshot(const Administration& administration, const HostView& view);
std::string_view state_word(BackendState state);

platform::runtime::Task<Response> show(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> start(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> stop(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin::status
