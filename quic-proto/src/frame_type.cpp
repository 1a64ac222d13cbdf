#include "veltra_proto/frame_type.hpp"

#include <cstdio>
#include <string_view>

namespace veltra_proto::frame {
namespace {

std::string_view name_of(FrameType type) {
  switch (type.code()) {
    case 0x00: return "PADDING";
    case 0x01: return "PING";
    case 0x02: return "ACK";
    case 0x03: return "ACK_ECN";
    case 0x04: return "RESET_STREAM";
    case 0x05: return "STOP_SENDING";
    case 0x06: return "CRYPTO";
    case 0x07: return "NEW_TOKEN";
    case 0x10: return "MAX_DATA";
    case 0x11: return "MAX_STREAM_DATA";
    case 0x12: return "MAX_STREAMS_BIDI";
    case 0x13: return "MAX_STREAMS_UNI";
    case 0x14: return "DATA_BLOCKED";
    case 0x15: return "STREAM_DATA_BLOCKED";
    case 0x16: return "STREAMS_BLOCKED_BIDI";
    case 0x17: return "STREAMS_BLOCKED_UNI";
    case 0x18: return "NEW_CONNECTION_ID";
    case 0x19: return "RETIRE_CONNECTION_ID";
    case 0x1a: return "PATH_CHALLENGE";
    case 0x1b: return "PATH_RESPONSE";
    case 0x1c: return "CONNECTION_CLOSE";
    case 0x1d: return "APPLICATION_CLOSE";
    case 0x1e: return "HANDSHAKE_DONE";
    case 0x1f: return "IMMEDIATE_ACK";
    case 0xaf: return "ACK_FREQUENCY";
    default: return {};
  }
}

std::string two_digit_hex(std::uint64_t code) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02llx", static_cast<unsigned long long>(code));
  return buffer;
}

}  // namespace

std::string to_string(FrameType type) {
  if (type.is_stream()) return "STREAM";
  if (type == FrameType::DATAGRAM || type == FrameType::DATAGRAM_LEN) return "DATAGRAM";
  if (auto name = name_of(type); !name.empty()) return std::string(name);
  return "<unknown " + two_digit_hex(type.code()) + ">";
}

std::string debug_string(FrameType type) {
  if (auto name = name_of(type); !name.empty()) return std::string(name);
  return "Type(" + two_digit_hex(type.code()) + ")";
}

std::ostream& operator<<(std::ostream& out, FrameType type) { return out << debug_string(type); }

}  // namespace veltra_proto::frame
