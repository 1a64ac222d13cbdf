#pragma once
// The application protocols (ALPN) a relay connection offers, in the client's order of
// preference, and the session protocol version each one stands for.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace relay_lib::transport::quic {

inline constexpr std::string_view SESSION_BATCH_V1 = "korvanemesh-session-batch-v1";
inline constexpr std::string_view SESSION_V2 = "korvanemesh-session-v2";
inline constexpr std::string_view SESSION_V2_169 = "korvanemesh-session-v2-0.1.169";
inline constexpr std::string_view SESSION_V2_168 = "korvanemesh-session-v2-0.1.168";
inline constexpr std::string_view HQ_29 = "hq-29";

inline constexpr std::array<std::string_view, 5> RELAY_ALPN_OFFER = {SESSION_BATCH_V1, SESSION_V2, SESSION_V2_169,
                                                                     SESSION_V2_168, HQ_29};

// 169 for the batch protocol, the plain v2 and v2 0.1.169; 168 for v2 0.1.168; none for
// anything else ("hq-29" included). Byte-exact.
inline std::optional<std::uint8_t> session_protocol_version(std::string_view protocol) {
  if (protocol == SESSION_BATCH_V1 || protocol == SESSION_V2 || protocol == SESSION_V2_169) return 169;
  if (protocol == SESSION_V2_168) return 168;
  return std::nullopt;
}

}  // namespace relay_lib::transport::quic
