#include "platform/uuid.hpp"

#include "platform/random.hpp"

namespace platform::uuid {

namespace uuid_text {

constexpr std::string_view DIGITS = "0123456789abcdef";
// Where the hyphens of the 36-character form stand.
constexpr std::array<std::size_t, 4> HYPHENS = {8, 13, 18, 23};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_digits(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  Uuid value{};
  for (std::size_t i = 0; i < value.size(); ++i) {
    const int high = digit_value(digits[2 * i]);
    const int low = digit_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    value[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return value;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  std::size_t next_hyphen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (next_hyphen < HYPHENS.size() && i == HYPHENS[next_hyphen]) {
      if (text[i] != '-') return std::nullopt;
      ++next_hyphen;
      continue;
    }
    digits.push_back(text[i]);
  }
  return parse_digits(digits);
}

}  // namespace uuid_text

Uuid random_v4() {
  Uuid value = platform::random_array<16>();
  value[6] = static_cast<std::uint8_t>((value[6] & 0x0F) | 0x40);
  value[8] = static_cast<std::uint8_t>((value[8] & 0x3F) | 0x80);
  return value;
}

std::string to_string(const Uuid& value) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(uuid_text::DIGITS[value[i] >> 4]);
    text.push_back(uuid_text::DIGITS[value[i] & 0x0F]);
  }
  return text;
}

std::optional<Uuid> parse(std::string_view text) {
  constexpr std::string_view URN = "urn:uuid:";
  if (text.starts_with(URN)) return uuid_text::parse_hyphenated(text.substr(URN.size()));
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  if (text.size() == 32) return uuid_text::parse_digits(text);
  return uuid_text::parse_hyphenated(text);
}

}  // namespace platform::uuid
