#include "relay_lib/device_registry/display_name.hpp"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <utf8proc.h>

#include "relay_lib/config/unicode_text.hpp"

namespace relay_lib::device_registry::display_name {

namespace {

using config::decode_character;
using config::DecodedCharacter;
using config::is_white_space;

bool is_allowed_category(std::int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Unicode full default case folding (C + F mappings) of valid UTF-8.
std::string case_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const DecodedCharacter character = decode_character(text, at);
    at += character.length;
    if (!character.code_point) continue;
    std::array<utf8proc_int32_t, 8> folded{};
    const utf8proc_ssize_t count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(*character.code_point),
                                                           folded.data(), folded.size(), UTF8PROC_CASEFOLD, nullptr);
    for (utf8proc_ssize_t i = 0; i < count && i < static_cast<utf8proc_ssize_t>(folded.size()); ++i) {
      std::array<utf8proc_uint8_t, 4> encoded{};
      const utf8proc_ssize_t length = utf8proc_encode_char(folded[i], encoded.data());
      out.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
    }
  }
  return out;
}

constexpr std::array<std::string_view, 7> FORBIDDEN_SUBSTRINGS = {
    "://", "password=", "passwd=", "secret=", "token=", "credential=", "private_key=",
};

// An unsigned decimal that fits 32 bits, with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dotted-quad IPv4 (four decimal numbers 0..255, no leading zeros), first octet high.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

// The RFC 4291 section 2.2 text forms.
bool is_ipv6(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  const std::string copy(text);
  in6_addr address{};
  return inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

bool is_contiguous_mask(std::uint32_t mask) {
  return std::countl_one(mask) + std::countr_zero(mask) == 32 || std::countl_zero(mask) + std::countr_one(mask) == 32;
}

}  // namespace

bool is_ip_interface(std::string_view token) {
  std::string_view address = token;
  std::optional<std::string_view> suffix;
  if (const auto slash = token.find('/'); slash != std::string_view::npos) {
    address = token.substr(0, slash);
    suffix = token.substr(slash + 1);
    if (suffix->empty() || suffix->find('/') != std::string_view::npos) return false;
  }

  if (parse_ipv4(address)) {
    if (!suffix) return true;
    if (const auto length = parse_u32(*suffix)) {
      if (*length <= 32) return true;
    }
    const auto mask = parse_ipv4(*suffix);
    return mask && is_contiguous_mask(*mask);
  }

  if (const auto percent = address.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = address.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    address = address.substr(0, percent);
  }
  if (!is_ipv6(address)) return false;
  if (!suffix) return true;
  const auto length = parse_u32(*suffix);
  return length && *length <= 128;
}

bool contains_network_address(std::string_view name) {
  constexpr std::string_view SEPARATORS = "[](),;";
  auto token_has_address = [](std::string_view token) {
    if (is_ip_interface(token)) return true;
    const auto colon = token.find(':');
    return colon != std::string_view::npos && is_ip_interface(token.substr(0, colon));
  };
  std::size_t token_start = 0;
  for (std::size_t at = 0; at <= name.size();) {
    bool boundary = at == name.size();
    std::size_t length = 1;
    if (!boundary) {
      const DecodedCharacter character = decode_character(name, at);
      length = character.length;
      boundary = (character.code_point && is_white_space(*character.code_point)) ||
                 (length == 1 && SEPARATORS.find(name[at]) != std::string_view::npos);
    }
    if (boundary) {
      if (at > token_start && token_has_address(name.substr(token_start, at - token_start))) return true;
      token_start = at + length;
    }
    at += length;
  }
  return false;
}

std::expected<void, DeviceRegistryError> validate_display_name(std::string_view name) {
  const std::unexpected refused(DeviceRegistryError::InvalidDisplayName);
  if (name.empty()) return refused;

  std::size_t characters = 0;
  std::optional<char32_t> first;
  char32_t last = 0;
  bool printable = true;
  for (std::size_t at = 0; at < name.size();) {
    const DecodedCharacter character = decode_character(name, at);
    if (!character.code_point) return refused;
    at += character.length;
    const char32_t code_point = *character.code_point;
    if (!first) first = code_point;
    last = code_point;
    ++characters;
    printable = printable && (code_point == 0x20 || is_allowed_category(static_cast<std::int32_t>(code_point)));
  }
  if (is_white_space(*first) || is_white_space(last)) return refused;
  if (characters > DISPLAY_NAME_MAX_CHARACTERS) return refused;
  if (!printable) return refused;

  const std::string folded = case_fold(name);
  for (std::string_view forbidden : FORBIDDEN_SUBSTRINGS) {
    if (folded.find(forbidden) != std::string::npos) return refused;
  }
  if (contains_network_address(name)) return refused;
  return {};
}

}  // namespace relay_lib::device_registry::display_name
