#include "platform/base64.hpp"

#include <array>

namespace platform {

namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto STANDARD_REVERSE = reverse_table(STANDARD);
constexpr auto URL_SAFE_REVERSE = reverse_table(URL_SAFE);

std::size_t decoded_length(std::size_t text_length) {
  return text_length / 4 * 3 + (text_length % 4 == 0 ? 0 : text_length % 4 - 1);
}

}  // namespace

std::string_view to_string(Base64Error error) {
  switch (error) {
    case Base64Error::InvalidLength: return "base64 text has an invalid length";
    case Base64Error::InvalidCharacter: return "base64 text has a character outside its alphabet";
    case Base64Error::Padding: return "base64 text must not be padded";
    case Base64Error::NonZeroTrailingBits: return "base64 text has non-zero trailing bits";
  }
  return "base64 error";
}

std::size_t base64_encoded_length(std::size_t byte_count) {
  return byte_count / 3 * 4 + (byte_count % 3 == 0 ? 0 : byte_count % 3 + 1);
}

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet) {
  const char* digits = alphabet == Base64Alphabet::Standard ? STANDARD : URL_SAFE;
  std::string text;
  text.reserve(base64_encoded_length(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    text.push_back(digits[group >> 18 & 63]);
    text.push_back(digits[group >> 12 & 63]);
    text.push_back(digits[group >> 6 & 63]);
    text.push_back(digits[group & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t group = bytes[i] << 16;
    text.push_back(digits[group >> 18 & 63]);
    text.push_back(digits[group >> 12 & 63]);
  } else if (rest == 2) {
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8;
    text.push_back(digits[group >> 18 & 63]);
    text.push_back(digits[group >> 12 & 63]);
    text.push_back(digits[group >> 6 & 63]);
  }
  return text;
}

std::expected<void, Base64Error> base64_decode_into(std::string_view text, Base64Alphabet alphabet,
                                                    MutableByteView out) {
  if (text.find('=') != std::string_view::npos) return std::unexpected(Base64Error::Padding);
  if (text.size() % 4 == 1) return std::unexpected(Base64Error::InvalidLength);
  if (decoded_length(text.size()) != out.size()) return std::unexpected(Base64Error::InvalidLength);
  const auto& reverse = alphabet == Base64Alphabet::Standard ? STANDARD_REVERSE : URL_SAFE_REVERSE;

  std::uint32_t group = 0;
  int bits = 0;
  std::size_t written = 0;
  for (char c : text) {
    std::int8_t value = reverse[static_cast<std::uint8_t>(c)];
    if (value < 0) return std::unexpected(Base64Error::InvalidCharacter);
    group = group << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<std::uint8_t>(group >> bits);
      group &= (1u << bits) - 1;
    }
  }
  // What is left over are the unused low bits of the last character.
  if (group != 0) return std::unexpected(Base64Error::NonZeroTrailingBits);
  return {};
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                                    Base64Alphabet alphabet) {
  if (text.size() % 4 == 1 && text.find('=') == std::string_view::npos) {
    return std::unexpected(Base64Error::InvalidLength);
  }
  std::vector<std::uint8_t> bytes(text.size() % 4 == 1 ? 0 : decoded_length(text.size()));
  if (auto decoded = base64_decode_into(text, alphabet, bytes); !decoded) {
    return std::unexpected(decoded.error());
  }
  return bytes;
}

}  // namespace platform
