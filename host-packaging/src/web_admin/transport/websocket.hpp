#pragma once
// The server side of the WebSocket framing (RFC 6455), I/O-free: the handshake's accept
// value, frames to send, and the client's frames taken from the bytes read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel_host::web_admin::transport::websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

inline constexpr std::size_t INCOMING_FRAME_LIMIT = 4096;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455 section 4.2.2).
std::string accept_value(std::string_view key);

// One unmasked, final frame.
std::string frame(Opcode opcode, std::string_view payload);
std::string close_frame(std::uint16_t code, std::string_view reason);

struct Frame {
  Opcode opcode;
  std::string payload;
};

class FrameReader {
 public:
  // The buffer the transport appends what it reads to.
  std::string& input() { return input_; }
  // The next complete frame, none while more bytes are needed. A frame that is not masked,
  // over the limit, reserved or a fragmented control frame makes the reader fail.
  std::optional<Frame> next();
  bool failed() const { return failed_; }

 private:
  std::string input_;
  bool failed_ = false;
};

}  // namespace vantorel_host::web_admin::transport::websocket
