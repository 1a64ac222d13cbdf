#include "tray/icon.hpp"

#include <algorithm>
#include <cmath>

namespace vantorel_host::tray {

namespace icon_detail {

constexpr std::array<std::uint8_t, 4> BACKGROUND = {234, 86, 50, 255};
constexpr std::array<std::uint8_t, 4> OUTLINE = {252, 228, 212, 255};
constexpr int CORNER_RADIUS = 6;

// Whether (x, y) lies inside the rounded square.
bool inside_square(int x, int y) {
  const int last = static_cast<int>(ICON_SIZE) - 1;
  const int cx = std::clamp(x, CORNER_RADIUS, last - CORNER_RADIUS);
  const int cy = std::clamp(y, CORNER_RADIUS, last - CORNER_RADIUS);
  const int dx = x - cx;
  const int dy = y - cy;
  return dx * dx + dy * dy <= CORNER_RADIUS * CORNER_RADIUS;
}

// The house: a roof from (7,15) up to (16,6) and down to (25,15), walls from row 15 to 26
// at columns 9 and 23, a floor at row 26, and a door of columns 14-18 from row 19.
bool on_house(int x, int y) {
  const bool roof = y >= 6 && y <= 15 && (std::abs((x - 16) + (y - 6)) <= 1 || std::abs((16 - x) + (y - 6)) <= 1) &&
                    x >= 7 && x <= 25;
  const bool walls = y >= 15 && y <= 26 && (x == 9 || x == 10 || x == 22 || x == 23);
  const bool floor = (y == 25 || y == 26) && x >= 9 && x <= 23;
  const bool door = y >= 19 && y <= 26 && (x == 14 || x == 18 || (y == 19 && x >= 14 && x <= 18));
  return roof || walls || floor || door;
}

}  // namespace icon_detail

IconPixels icon_pixels() {
  IconPixels pixels{};
  for (std::size_t y = 0; y < ICON_SIZE; ++y) {
    for (std::size_t x = 0; x < ICON_SIZE; ++x) {
      const int ix = static_cast<int>(x);
      const int iy = static_cast<int>(y);
      if (!icon_detail::inside_square(ix, iy)) continue;  // stays transparent
      const auto& colour = icon_detail::on_house(ix, iy) ? icon_detail::OUTLINE : icon_detail::BACKGROUND;
      std::copy(colour.begin(), colour.end(), pixels.begin() + static_cast<std::ptrdiff_t>((y * ICON_SIZE + x) * 4));
    }
  }
  return pixels;
}

}  // namespace vantorel_host::tray
