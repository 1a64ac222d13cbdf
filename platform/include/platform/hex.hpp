#pragma once
// Lower-case hexadecimal text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace platform {

enum class HexError { OddLength, InvalidCharacter };

std::string_view to_string(HexError error);

std::string hex_encode(ByteView bytes);

// Accepts upper- and lower-case digits; refuses an odd length or any other character.
std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

}  // namespace platform
