#pragma once
// UUIDs (RFC 9562): random version-4 values and the hyphenated text form.

#include <optional>
#include <string>
#include <string_view>

#include "relay_lib/device_registry/uuid.hpp"

namespace mesh_vpn::uuid {

using Uuid = relay_lib::device_registry::Uuid;

// A fresh random version-4 UUID.
Uuid new_v4();
// 36 lower-case hyphenated characters.
std::string to_text(const Uuid& uuid);
// The hyphenated form (either case) or 32 hexadecimal digits.
std::optional<Uuid> parse(std::string_view text);

}  // namespace mesh_vpn::uuid
