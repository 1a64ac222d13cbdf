#pragma once
// Transport error codes (RFC 9000 §20.1) and the error a connection closes with.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "veltra_proto/frame_type.hpp"

namespace veltra_proto {

namespace transport_error {

class Code {
 public:
  constexpr Code() = default;
  explicit constexpr Code(std::uint64_t value) : value_(value) {}
  constexpr std::uint64_t value() const { return value_; }
  friend constexpr auto operator<=>(Code, Code) = default;

  // The code for a TLS alert (RFC 9001 §4.8); a TLS failure without an alert uses 0.
  static constexpr Code crypto(std::uint8_t alert) { return Code(0x100 | alert); }
  constexpr bool is_crypto() const { return value_ >= 0x100 && value_ <= 0x1ff; }

  static const Code NO_ERROR, INTERNAL_ERROR, CONNECTION_REFUSED, FLOW_CONTROL_ERROR, STREAM_LIMIT_ERROR,
      STREAM_STATE_ERROR, FINAL_SIZE_ERROR, FRAME_ENCODING_ERROR, TRANSPORT_PARAMETER_ERROR,
      CONNECTION_ID_LIMIT_ERROR, PROTOCOL_VIOLATION, INVALID_TOKEN, APPLICATION_ERROR,
      CRYPTO_BUFFER_EXCEEDED, KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED, NO_VIABLE_PATH;

 private:
  std::uint64_t value_ = 0;
};

inline constexpr Code Code::NO_ERROR{0x0};
inline constexpr Code Code::INTERNAL_ERROR{0x1};
inline constexpr Code Code::CONNECTION_REFUSED{0x2};
inline constexpr Code Code::FLOW_CONTROL_ERROR{0x3};
inline constexpr Code Code::STREAM_LIMIT_ERROR{0x4};
inline constexpr Code Code::STREAM_STATE_ERROR{0x5};
inline constexpr Code Code::FINAL_SIZE_ERROR{0x6};
inline constexpr Code Code::FRAME_ENCODING_ERROR{0x7};
inline constexpr Code Code::TRANSPORT_PARAMETER_ERROR{0x8};
inline constexpr Code Code::CONNECTION_ID_LIMIT_ERROR{0x9};
inline constexpr Code Code::PROTOCOL_VIOLATION{0xa};
inline constexpr Code Code::INVALID_TOKEN{0xb};
inline constexpr Code Code::APPLICATION_ERROR{0xc};
inline constexpr Code Code::CRYPTO_BUFFER_EXCEEDED{0xd};
inline constexpr Code Code::KEY_UPDATE_ERROR{0xe};
inline constexpr Code Code::AEAD_LIMIT_REACHED{0xf};
inline constexpr Code Code::NO_VIABLE_PATH{0x10};

// The fixed English description of the code.
std::string to_string(Code code);
// "PROTOCOL_VIOLATION", "Code::crypto(78)", "Code(2a)".
std::string debug_string(Code code);
std::ostream& operator<<(std::ostream& out, Code code);

}  // namespace transport_error

struct TransportError {
  transport_error::Code code;
  std::optional<FrameType> frame;
  std::string reason;

  friend bool operator==(const TransportError&, const TransportError&) = default;

#define VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(name) \
  static TransportError name(std::string reason) { return {transport_error::Code::name, std::nullopt, std::move(reason)}; }
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(NO_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(INTERNAL_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(CONNECTION_REFUSED)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(FLOW_CONTROL_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(STREAM_LIMIT_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(STREAM_STATE_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(FINAL_SIZE_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(FRAME_ENCODING_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(TRANSPORT_PARAMETER_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(CONNECTION_ID_LIMIT_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(PROTOCOL_VIOLATION)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(INVALID_TOKEN)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(APPLICATION_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(CRYPTO_BUFFER_EXCEEDED)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(KEY_UPDATE_ERROR)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(AEAD_LIMIT_REACHED)
  VELTRA_TRANSPORT_ERROR_CONSTRUCTOR(NO_VIABLE_PATH)
#undef VELTRA_TRANSPORT_ERROR_CONSTRUCTOR
};

// The code's text, then " in " and the frame type, then ": " and the reason when present.
std::string to_string(const TransportError& error);
std::ostream& operator<<(std::ostream& out, const TransportError& error);

}  // namespace veltra_proto
