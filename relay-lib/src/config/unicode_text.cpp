#include "relay_lib/config/unicode_text.hpp"

#include <utf8proc.h>

namespace relay_lib::config {

namespace {

// The code point starting at `at`, or nothing for an invalid sequence.
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t& length) {
  utf8proc_int32_t code_point = -1;
  const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                     static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
  if (used <= 0) {
    length = 1;
    return std::nullopt;
  }
  length = static_cast<std::size_t>(used);
  return static_cast<char32_t>(code_point);
}

}  // namespace

// PropList.txt; utf8proc exposes categories and case folding but not this property. The
// set has not changed since Unicode 6.3.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::size_t> count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length, ++count) {
    if (!decode(text, at, length)) return std::nullopt;
  }
  return count;
}

bool has_no_surrounding_white_space(std::string_view text) {
  if (text.empty()) return true;
  std::size_t length = 0;
  if (const auto first = decode(text, 0, length); first && is_white_space(*first)) return false;
  std::size_t last_start = text.size() - 1;
  while (last_start > 0 && (static_cast<unsigned char>(text[last_start]) & 0xC0) == 0x80) --last_start;
  const auto last = decode(text, last_start, length);
  return !(last && last_start + length == text.size() && is_white_space(*last));
}

bool contains_control_character(std::string_view text) {
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    const auto code_point = decode(text, at, length);
    if (code_point && (*code_point < 0x20 || (*code_point >= 0x7F && *code_point <= 0x9F))) return true;
  }
  return false;
}

}  // namespace relay_lib::config
