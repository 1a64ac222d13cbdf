#pragma once
// The rule for names that people give devices and members: 1 to 64 printable characters
// without surrounding white space, and nothing that looks like a credential, a URL or a
// network address (names travel to other devices and into logs).

#include <expected>
#include <string_view>

#include "relay_lib/device_registry/error.hpp"

namespace relay_lib::device_registry::display_name {

inline constexpr std::size_t DISPLAY_NAME_MAX_CHARACTERS = 64;

// Success, or InvalidDisplayName. Text that is not valid UTF-8 is refused.
std::expected<void, DeviceRegistryError> validate_display_name(std::string_view name);

// True when a token of the name (split at white space and at "[](),;") is an IP address,
// optionally with a prefix length, a mask or an IPv6 zone, or is one followed by ":" and
// anything (an address with a port).
bool contains_network_address(std::string_view name);

// An IPv4 address with an optional "/len" (0..32) or "/mask" (contiguous), or an IPv6
// address with an optional "%zone" and "/len" (0..128).
bool is_ip_interface(std::string_view token);

}  // namespace relay_lib::device_registry::display_name
