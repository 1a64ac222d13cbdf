#include "relay_lib/crypto/base64_utils.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "../util/utf8.hpp"
#include "platform/base64.hpp"

namespace relay_lib::crypto::base64_utils {

namespace {

// The code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> WHITE_SPACE = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t code_point) {
  return std::find(WHITE_SPACE.begin(), WHITE_SPACE.end(), code_point) != WHITE_SPACE.end();
}

// Length in bytes of the white-space character that starts text, or 0.
std::size_t leading_space(std::string_view text) {
  const std::optional<util::DecodedCharacter> character = util::decode_first(text);
  return character && is_white_space(character->code_point) ? character->length : 0;
}

// Length in bytes of the white-space character that ends text, or 0.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    const auto first = static_cast<unsigned char>(tail[0]);
    if ((first & 0xC0) == 0x80) continue;  // a continuation byte: look one further back
    return leading_space(tail) == length ? length : 0;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string bytes_to_base64(platform::ByteView bytes) {
  return platform::base64_encode(bytes, platform::Base64Alphabet::UrlSafe);
}

std::expected<std::vector<std::uint8_t>, CryptoError> base64_to_bytes(std::string_view text) {
  const std::string_view body = trim(text);
  if (auto url_safe = platform::base64_decode(body, platform::Base64Alphabet::UrlSafe)) return std::move(*url_safe);
  auto standard = platform::base64_decode(body, platform::Base64Alphabet::Standard);
  if (!standard)
    return std::unexpected(
        CryptoError(CryptoError::Kind::Base64, std::string(platform::to_string(standard.error()))));
  return std::move(*standard);
}

}  // namespace relay_lib::crypto::base64_utils
