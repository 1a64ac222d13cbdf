#pragma once
// A strict base64 codec. Encoding never pads; decoding refuses padding, characters
// outside the chosen alphabet, a length of 4k+1 and non-zero unused bits, so that every
// byte string has exactly one accepted text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace platform {

enum class Base64Alphabet { Standard, UrlSafe };

enum class Base64Error { InvalidLength, InvalidCharacter, Padding, NonZeroTrailingBits };

std::string_view to_string(Base64Error error);

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet);

std::size_t base64_encoded_length(std::size_t byte_count);

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                                    Base64Alphabet alphabet);

// Decodes into out, which must have exactly the decoded length; used for fixed-size keys
// so that no heap buffer ever holds them. A text of another length is InvalidLength.
std::expected<void, Base64Error> base64_decode_into(std::string_view text, Base64Alphabet alphabet,
                                                    MutableByteView out);

}  // namespace platform
