#pragma once
// Small pieces shared by the writers of a connection's outgoing frames.

#include <cstdint>
#include <string>
#include <vector>

#include "congestion/arith.hpp"
#include "veltra_proto/coding.hpp"
#include "veltra_proto/frame_type.hpp"

namespace veltra_proto::connection::frame_writing {

// A statistics counter, saturating.
inline void count(std::uint64_t& counter, std::uint64_t amount = 1) { counter = congestion::sat_add(counter, amount); }

// A frame that is only its type byte (PING, IMMEDIATE_ACK, HANDSHAKE_DONE).
inline void put_type(std::vector<std::uint8_t>& buf, frame::FrameType type) {
  put_u8(buf, static_cast<std::uint8_t>(type.code()));
}

// PATH_CHALLENGE or PATH_RESPONSE.
inline void put_path_frame(std::vector<std::uint8_t>& buf, frame::FrameType type, std::uint64_t token) {
  put_type(buf, type);
  put_u64(buf, token);
}

// A path token as the logs show it: at least 8 lowercase hexadecimal digits.
inline std::string token_hex(std::uint64_t token) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const char digit = DIGITS[(token >> shift) & 0xf];
    if (!text.empty() || digit != '0' || shift < 32) text.push_back(digit);
  }
  return text;
}

}  // namespace veltra_proto::connection::frame_writing
