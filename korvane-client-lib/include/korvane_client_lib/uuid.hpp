#pragma once
// UUIDs as the client writes and reads them: random version-4 values, the 36-character
// hyphenated lower-case text, and a parser for the usual text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_client_lib::uuid {

using Uuid = std::array<std::uint8_t, 16>;

// 122 random bits with the version (4) and variant (RFC 4122) bits set.
Uuid random_v4();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string to_string(const Uuid& value);

// The hyphenated form, the 32-digit simple form, either of them in braces, or the
// hyphenated form after "urn:uuid:"; digits in either case. Anything else is nothing.
std::optional<Uuid> parse(std::string_view text);

}  // namespace korvane_client_lib::uuid
