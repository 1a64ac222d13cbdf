/*
 * Rewrites an offered file name into one that fits in MAX_NAME_BYTES, or into FALLBACK_NAME when
 * nothing usable remains. sanitize_received_name decodes the text character by character into a
 * cleaned copy, trims it, looks for a device name and shortens the result last. The order matters:
 * the device check needs trimmed text, and the underscore it may add counts towards the length.
 * The helpers keep no state, and those that return text return views into their argument, which
 * must outlive the result.
 */
#include "korvane_client_lib/file_transfer/names.hpp"

#include <array>
#include <optional>

#include "relay_lib/file_transfer/offer_rules.hpp"

namespace korvane_client_lib::file_transfer::names {

namespace names_detail {

constexpr std::string_view REJECTED = "/\\:*?\"<>|";
// Counts the dot too, so the longest extension kept is a dot and 31 bytes.
constexpr std::size_t MAX_EXTENSION_BYTES = 32;

// The next character of `text` at `offset` and its length, or nothing for a byte that does
// not start a well-formed UTF-8 sequence.
std::optional<std::pair<char32_t, std::size_t>> next_character(std::string_view text, std::size_t offset) {
  // The caller must pass an offset inside the text, since this read is unchecked.
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>(lead, 1);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text is rejected before its missing bytes are read.
  if (offset + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto continuation = static_cast<unsigned char>(text[offset + i]);
    if ((continuation & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (continuation & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF would decode to 0x2F, a slash, but two-byte
  // sequences must reach 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>(value, length);
}

std::string_view trim_dots_and_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(". ");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(". ") - first + 1);
}

std::string_view trim_trailing_dots_and_spaces(std::string_view text) {
  const auto last = text.find_last_not_of(". ");
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool is_device_name(std::string_view stem) {
  constexpr std::array<std::string_view, 6> PLAIN = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : PLAIN) {
    if (equals_ignoring_ascii_case(stem, name)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9') {
    return equals_ignoring_ascii_case(stem.substr(0, 3), "COM") || equals_ignoring_ascii_case(stem.substr(0, 3), "LPT");
  }
  return false;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // If the first dropped byte is a continuation byte, the cut would split a character, so it moves
  // back to that character's lead byte. With a limit of 4, "abc" plus a three-byte character is
  // cut to "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace names_detail

std::string sanitize_received_name(std::string_view offered) {
  using namespace names_detail;
  std::string cleaned;
  cleaned.reserve(offered.size());
  for (std::size_t offset = 0; offset < offered.size();) {
    const auto character = next_character(offered, offset);
    if (!character) {
      // Moving on by a single byte lets decoding resume at the next valid lead byte; a lone E2 82
      // at the end becomes two underscores.
      cleaned.push_back('_');
      ++offset;
      continue;
    }
    const auto [value, length] = *character;
    if (relay_lib::file_transfer::is_forbidden_name_format_character(value)) {
      // dropped
    } else if (value < 0x20 || (value >= 0x7F && value <= 0x9F) || (value < 0x80 && REJECTED.find(static_cast<char>(value)) != std::string_view::npos)) {
      cleaned.push_back('_');
    } else {
      cleaned.append(offered.substr(offset, length));
    }
    offset += length;
  }

  std::string name(trim_dots_and_spaces(cleaned));
  if (name.empty()) return std::string(FALLBACK_NAME);
  // The check covers the text before the first dot, without its trailing spaces, so "con .txt" is
  // caught and becomes "_con .txt".
  if (is_device_name(trim_trailing_dots_and_spaces(std::string_view(name).substr(0, name.find('.'))))) {
    name.insert(name.begin(), '_');
  }
  if (name.size() <= MAX_NAME_BYTES) return name;

  std::string_view extension;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.size() - dot <= MAX_EXTENSION_BYTES) {
    extension = std::string_view(name).substr(dot);
  }
  const std::string_view before = std::string_view(name).substr(0, name.size() - extension.size());
  // Cutting can expose a dot or space at the end of the stem, hence the second trim. The
  // extension's bytes are set aside first, so both parts together stay within the limit.
  const std::string_view stem = trim_trailing_dots_and_spaces(cut_at_character(before, MAX_NAME_BYTES - extension.size()));
  if (stem.empty()) return std::string(FALLBACK_NAME);
  return std::string(stem) + std::string(extension);
}

}  // namespace korvane_client_lib::file_transfer::names
