#pragma once
// Failures of the integration layer, in the manner of operating-system I/O errors: a kind
// and a fixed English text.

#include <string>
#include <string_view>

namespace netstack_brastack {

enum class IoErrorKind : unsigned char {
  InvalidInput,
  InvalidData,
  BrokenPipe,
  WouldBlock,
  AddrNotAvailable,
  ConnectionReset,
  Other
};

// "invalid input parameter", "broken pipe", ...
std::string_view to_string(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError invalid_input(std::string text) { return {IoErrorKind::InvalidInput, std::move(text)}; }
  static IoError invalid_data(std::string text) { return {IoErrorKind::InvalidData, std::move(text)}; }
  static IoError broken_pipe(std::string text) { return {IoErrorKind::BrokenPipe, std::move(text)}; }
  static IoError would_block(std::string text) { return {IoErrorKind::WouldBlock, std::move(text)}; }
  static IoError connection_reset(std::string text) {
    return {IoErrorKind::ConnectionReset, std::move(text)};
  }
  static IoError other(std::string text) { return {IoErrorKind::Other, std::move(text)}; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The error's text.
inline const std::string& to_string(const IoError& error) {
  return error.message;
}

}  // namespace netstack_brastack
