#pragma once
// The status item's icon: 32 x 32 RGBA, rows top to bottom: an orange-red rounded square
// with a light cream outline of a house with a door, and transparent corners.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantorel_host::tray {

inline constexpr std::size_t ICON_SIZE = 32;
using IconPixels = std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4>;

IconPixels icon_pixels();

}  // namespace vantorel_host::tray
