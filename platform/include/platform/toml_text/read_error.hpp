#pragma once
// The failure of reading a TOML document: which key, what is wrong, and where.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace platform::toml_text {

struct TextPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

struct ReadError {
  std::string key;      // dotted section path, e.g. "quic.flow_control.send_window"; empty: the document
  std::string message;  // e.g. "missing field `routing`"
  std::optional<TextPosition> position;
};

// "{message} (key `{key}`, line L, column C)", leaving out what is unknown.
std::string to_string(const ReadError& error);

template <class T>
using ReadResult = std::expected<T, ReadError>;

}  // namespace platform::toml_text
