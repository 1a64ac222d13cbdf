#pragma once
// QUIC frame type codes (RFC 9000 §19, RFC 9221, the ACK frequency extension). A module of
// its own below the frame codec, so a transport error can name the frame it concerns.

#include <cstdint>
#include <ostream>
#include <string>

namespace veltra_proto::frame {

class FrameType {
 public:
  constexpr FrameType() = default;
  explicit constexpr FrameType(std::uint64_t code) : code_(code) {}
  constexpr std::uint64_t code() const { return code_; }
  friend constexpr auto operator<=>(FrameType, FrameType) = default;

  static const FrameType PADDING, PING, ACK, ACK_ECN, RESET_STREAM, STOP_SENDING, CRYPTO, NEW_TOKEN,
      STREAM, MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS_BIDI, MAX_STREAMS_UNI, DATA_BLOCKED,
      STREAM_DATA_BLOCKED, STREAMS_BLOCKED_BIDI, STREAMS_BLOCKED_UNI, NEW_CONNECTION_ID,
      RETIRE_CONNECTION_ID, PATH_CHALLENGE, PATH_RESPONSE, CONNECTION_CLOSE, APPLICATION_CLOSE,
      HANDSHAKE_DONE, IMMEDIATE_ACK, DATAGRAM, DATAGRAM_LEN, ACK_FREQUENCY;

  // 0x08 to 0x0f.
  constexpr bool is_stream() const { return code_ >= 0x08 && code_ <= 0x0f; }

 private:
  std::uint64_t code_ = 0;
};

inline constexpr FrameType FrameType::PADDING{0x00};
inline constexpr FrameType FrameType::PING{0x01};
inline constexpr FrameType FrameType::ACK{0x02};
inline constexpr FrameType FrameType::ACK_ECN{0x03};
inline constexpr FrameType FrameType::RESET_STREAM{0x04};
inline constexpr FrameType FrameType::STOP_SENDING{0x05};
inline constexpr FrameType FrameType::CRYPTO{0x06};
inline constexpr FrameType FrameType::NEW_TOKEN{0x07};
inline constexpr FrameType FrameType::STREAM{0x08};
inline constexpr FrameType FrameType::MAX_DATA{0x10};
inline constexpr FrameType FrameType::MAX_STREAM_DATA{0x11};
inline constexpr FrameType FrameType::MAX_STREAMS_BIDI{0x12};
inline constexpr FrameType FrameType::MAX_STREAMS_UNI{0x13};
inline constexpr FrameType FrameType::DATA_BLOCKED{0x14};
inline constexpr FrameType FrameType::STREAM_DATA_BLOCKED{0x15};
inline constexpr FrameType FrameType::STREAMS_BLOCKED_BIDI{0x16};
inline constexpr FrameType FrameType::STREAMS_BLOCKED_UNI{0x17};
inline constexpr FrameType FrameType::NEW_CONNECTION_ID{0x18};
inline constexpr FrameType FrameType::RETIRE_CONNECTION_ID{0x19};
inline constexpr FrameType FrameType::PATH_CHALLENGE{0x1a};
inline constexpr FrameType FrameType::PATH_RESPONSE{0x1b};
inline constexpr FrameType FrameType::CONNECTION_CLOSE{0x1c};
inline constexpr FrameType FrameType::APPLICATION_CLOSE{0x1d};
inline constexpr FrameType FrameType::HANDSHAKE_DONE{0x1e};
inline constexpr FrameType FrameType::IMMEDIATE_ACK{0x1f};
inline constexpr FrameType FrameType::DATAGRAM{0x30};
inline constexpr FrameType FrameType::DATAGRAM_LEN{0x31};
inline constexpr FrameType FrameType::ACK_FREQUENCY{0xaf};

// "CONNECTION_CLOSE", "STREAM" for 0x08..0x0f, "DATAGRAM" for 0x30/0x31, "<unknown 2a>".
std::string to_string(FrameType type);
// The name for the named codes; "Type(0a)" for the STREAM and DATAGRAM codes and unknown ones.
std::string debug_string(FrameType type);
std::ostream& operator<<(std::ostream& out, FrameType type);

}  // namespace veltra_proto::frame

namespace veltra_proto {
using frame::FrameType;
}
