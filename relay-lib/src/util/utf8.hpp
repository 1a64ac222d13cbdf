#pragma once
// Strict UTF-8 decoding, character by character: no overlong forms, no surrogates, nothing
// above U+10FFFF. (Plain validation is platform::is_valid_utf8.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace relay_lib::util {

struct DecodedCharacter {
  char32_t code_point;
  std::size_t length;  // in bytes, 1 to 4
};

// The character that starts text; nothing when text is empty or starts with an invalid
// sequence.
inline std::optional<DecodedCharacter> decode_first(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto byte = static_cast<std::uint8_t>(text[0]);
  std::size_t length;
  char32_t code_point;
  char32_t minimum;
  if (byte < 0x80) {
    length = 1, code_point = byte, minimum = 0;
  } else if ((byte & 0xe0) == 0xc0) {
    length = 2, code_point = byte & 0x1f, minimum = 0x80;
  } else if ((byte & 0xf0) == 0xe0) {
    length = 3, code_point = byte & 0x0f, minimum = 0x800;
  } else if ((byte & 0xf8) == 0xf0) {
    length = 4, code_point = byte & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<std::uint8_t>(text[k]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (next & 0x3f);
  }
  if (code_point < minimum || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return std::nullopt;
  }
  return DecodedCharacter{code_point, length};
}

// Calls visit(code_point) for each character in order; returns false at the first invalid
// sequence (or when visit returns false).
template <class Visit>
bool for_each_code_point(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::optional<DecodedCharacter> character = decode_first(text);
    if (!character || !visit(character->code_point)) return false;
    text.remove_prefix(character->length);
  }
  return true;
}

}  // namespace relay_lib::util
