#pragma once
// Small Unicode text tests shared by the configuration checks and the name rules of the
// device registry and the host-pairing challenge. Texts are UTF-8.

#include <cstddef>
#include <optional>
#include <string_view>

namespace relay_lib::config {

// The character of UTF-8 `text` that starts at byte `at`: its code point and byte length,
// or no code point and a length of 1 when no valid sequence starts there.
struct DecodedCharacter {
  std::optional<char32_t> code_point;
  std::size_t length;
};
DecodedCharacter decode_character(std::string_view text, std::size_t at);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The number of Unicode scalar values, or nothing when the text is not valid UTF-8.
std::optional<std::size_t> count_scalar_values(std::string_view text);

// The text without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// True when the text neither begins nor ends with a White_Space character.
bool has_no_surrounding_white_space(std::string_view text);

// True when the text holds a character of U+0000..U+001F or U+007F..U+009F.
bool contains_control_character(std::string_view text);

}  // namespace relay_lib::config
