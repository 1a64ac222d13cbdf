#include "relay_lib/config/unicode_text.hpp"

#include <utf8proc.h>

namespace relay_lib::config {

DecodedCharacter decode_character(std::string_view text, std::size_t at) {
  utf8proc_int32_t code_point = -1;
  const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                     static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
  if (used <= 0) return {std::nullopt, 1};
  return {static_cast<char32_t>(code_point), static_cast<std::size_t>(used)};
}

// PropList.txt; utf8proc exposes categories and case folding but not this property. The
// set has not changed since Unicode 6.3.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::size_t> count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const DecodedCharacter character = decode_character(text, at);
    if (!character.code_point) return std::nullopt;
    at += character.length;
  }
  return count;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const DecodedCharacter first = decode_character(text, 0);
    if (!first.code_point || !is_white_space(*first.code_point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t last_start = text.size() - 1;
    while (last_start > 0 && (static_cast<unsigned char>(text[last_start]) & 0xC0) == 0x80) --last_start;
    const DecodedCharacter last = decode_character(text, last_start);
    if (!last.code_point || last_start + last.length != text.size() || !is_white_space(*last.code_point)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

bool has_no_surrounding_white_space(std::string_view text) { return trim_white_space(text).size() == text.size(); }

bool contains_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const DecodedCharacter character = decode_character(text, at);
    at += character.length;
    const auto code_point = character.code_point;
    if (code_point && (*code_point < 0x20 || (*code_point >= 0x7F && *code_point <= 0x9F))) return true;
  }
  return false;
}

}  // namespace relay_lib::config
