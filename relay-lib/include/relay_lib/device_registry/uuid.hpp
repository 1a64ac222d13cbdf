#pragma once
// UUIDs as their 16 raw bytes in standard (RFC 9562) byte order.

#include <algorithm>
#include <array>
#include <cstdint>

namespace relay_lib::device_registry {

using Uuid = std::array<std::uint8_t, 16>;

inline bool is_nil(const Uuid& uuid) {
  return std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace relay_lib::device_registry
