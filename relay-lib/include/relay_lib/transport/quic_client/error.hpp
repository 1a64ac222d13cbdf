#pragma once
// The errors of the relay QUIC client. Most carry the QUIC layer's own text, so the value
// holds its kind (for callers that branch) and the whole message (for everyone else).

#include <cstdint>
#include <string>
#include <string_view>

namespace relay_lib::transport::quic_client {

enum class QuicClientErrorKind : std::uint8_t {
  InvalidConfig,     // the configuration's validation message
  Endpoint,          // the UDP socket or endpoint could not be made
  NotConnected,      // "Not connected"
  Connect,           // the dial was refused at once, or its handshake failed
  Connection,        // opening or accepting a stream: the connection's error
  Write,             // a stream write
  Finish,            // finishing a stream that is already closed
  Read,              // reading an answer (also one longer than the limit)
  Send,              // the batched sender's error
  EmptyResponse,     // "application response stream closed without a response"
  SendTimedOut,      // "send_message (uni) timed out after 5s"
  ResponseTimedOut,  // "application response timed out after <n>s"
};

struct QuicClientError {
  QuicClientErrorKind kind;
  std::string message;

  friend bool operator==(const QuicClientError&, const QuicClientError&) = default;
};

inline const std::string& to_string(const QuicClientError& error) { return error.message; }

inline constexpr std::string_view NOT_CONNECTED_TEXT = "Not connected";
inline constexpr std::string_view EMPTY_RESPONSE_TEXT = "application response stream closed without a response";

}  // namespace relay_lib::transport::quic_client
