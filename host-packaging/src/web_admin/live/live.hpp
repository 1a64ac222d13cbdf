#pragma once
// The live status stream, GET "/api/live": a WebSocket over which the host pushes the status
// with the device list whenever something may have changed, at most every 250 ms and never
// the same text twice in a row. The upgrade needs the session's cookie; the first message must
// prove its CSRF token before anything is sent. Each wake-up checks the session, the peer's
// permission and the Host header again; losing the sign-in ends the stream with close code 4401.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::live {

inline constexpr auto UPDATE_SPACING = std::chrono::milliseconds(250);
inline constexpr auto PING_INTERVAL = std::chrono::seconds(30);
inline constexpr auto PONG_DEADLINE = std::chrono::seconds(10);
inline constexpr auto SEND_DEADLINE = std::chrono::seconds(5);
inline constexpr std::uint16_t SIGN_IN_REQUIRED = 4401;
inline constexpr std::string_view SIGN_IN_REQUIRED_REASON = "Administration sign-in required";

platform::runtime::Task<Response> upgrade(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin::live
