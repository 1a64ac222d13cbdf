/*
 * Splits the text at each '$' into at most five segments and then walks them once in the fixed
 * order id, version, parameters, salt, hash. Each optional part is recognised by its form and
 * moves `next` on when taken; a segment that no part takes makes the whole text invalid. The
 * results are views, so the caller must keep the parsed text alive as long as the PhcString. Which
 * ids or parameters make sense is left to the caller.
 */
#include "admission/password_access/phc_string.hpp"

#include <algorithm>

#include "platform/base64.hpp"

namespace mesh_vpn::admission::password_access {

namespace phc_string_detail {

constexpr std::size_t NAME_MAX_CHARS = 32;
constexpr std::size_t VALUE_MAX_CHARS = 64;
constexpr std::size_t SALT_MIN = 4;
constexpr std::size_t SALT_MAX = 64;
constexpr std::size_t HASH_MIN_BYTES = 10;
constexpr std::size_t HASH_MAX_BYTES = 64;
constexpr std::size_t SEGMENTS_MAX = 5;  // id, version, parameters, salt, hash

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool is_name(std::string_view text) {
  return !text.empty() && text.size() <= NAME_MAX_CHARS &&
         std::all_of(text.begin(), text.end(), is_name_char);
}
bool is_value(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), is_value_char);
}

// Ten digits are the most that UINT32_MAX (4294967295) needs, and even 9999999999 fits the 64-bit
// sum, so the range test at the end sees the true value. "0" is accepted; "" and "019" are not.
std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The parameters of one segment, or nothing when one is malformed or repeated.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> params_of(
    std::string_view segment) {
  std::vector<std::pair<std::string_view, std::string_view>> params;
  while (true) {
    const std::size_t comma = segment.find(',');
    // Without a comma the count is npos and substr takes the rest. A trailing comma, as in "m=1,",
    // leaves an empty last pair, which fails for want of '='.
    const std::string_view pair = segment.substr(0, comma);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    // '=' is not a value character, so "a=b=c" is refused here, although the split at the first
    // '=' succeeds.
    if (!is_name(name) || !is_value(value, 1, VALUE_MAX_CHARS)) return std::nullopt;
    if (std::any_of(params.begin(), params.end(), [&](const auto& seen) { return seen.first == name; })) {
      return std::nullopt;
    }
    params.emplace_back(name, value);
    if (comma == std::string_view::npos) return params;
    segment.remove_prefix(comma + 1);
  }
}

}  // namespace phc_string_detail

std::optional<PhcString> parse_phc_string(std::string_view text) {
  using namespace phc_string_detail;
  if (text.empty() || text.front() != '$') return std::nullopt;
  std::vector<std::string_view> segments;
  text.remove_prefix(1);
  while (true) {
    const std::size_t dollar = text.find('$');
    // Tested before the push, so a sixth segment ends the parse and a long run of '$' cannot grow
    // the vector.
    if (segments.size() == SEGMENTS_MAX) return std::nullopt;
    segments.push_back(text.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    text.remove_prefix(dollar + 1);
  }

  PhcString out;
  std::size_t next = 0;
  out.id = segments[next++];
  if (!is_name(out.id)) return std::nullopt;
  // A segment that begins with "v=" is taken as the version or fails; it is not tried again as a
  // parameter list.
  if (next < segments.size() && segments[next].starts_with("v=")) {
    out.version = decimal(segments[next].substr(2));
    if (!out.version) return std::nullopt;
    ++next;
  }
  // '=' cannot occur in a salt, so its presence alone tells parameters from a salt when the
  // parameters are left out.
  if (next < segments.size() && segments[next].find('=') != std::string_view::npos) {
    auto params = params_of(segments[next]);
    if (!params) return std::nullopt;
    out.params = std::move(*params);
    ++next;
  }
  if (next < segments.size()) {
    if (!is_value(segments[next], SALT_MIN, SALT_MAX)) return std::nullopt;
    out.salt = segments[next++];
  }
  if (next < segments.size()) {
    const std::string_view hash = segments[next++];
    const auto bytes = platform::base64_decode(hash, platform::Base64Alphabet::Standard);
    // The limits count decoded bytes, not characters: a 32-byte hash is 43 characters of unpadded
    // base64. The view kept below is still the encoded text.
    if (!bytes || bytes->size() < HASH_MIN_BYTES || bytes->size() > HASH_MAX_BYTES) return std::nullopt;
    out.hash = hash;
  }
  // "$a$salt$hash$x" has no '=' in any segment, so salt and hash use up segments 1 and 2, and "$x"
  // is left over and refused here.
  if (next != segments.size()) return std::nullopt;
  return out;
}

}  // namespace mesh_vpn::admission::password_access
