#pragma once
// UUIDs (RFC 9562) as their 16 bytes in standard byte order: random version-4 values, the
// 36-character hyphenated lower-case text, and one parser of the usual text forms.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::uuid {

using Uuid = std::array<std::uint8_t, 16>;

// 122 random bits with the version (4) and variant (RFC 9562) bits set.
Uuid random_v4();

inline bool is_nil(const Uuid& uuid) {
  return std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t byte) { return byte == 0; });
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string to_string(const Uuid& value);

// The hyphenated form, the 32-digit simple form, either of them in braces, or the
// hyphenated form after "urn:uuid:"; digits in either case. Anything else is nothing.
std::optional<Uuid> parse(std::string_view text);

}  // namespace platform::uuid
