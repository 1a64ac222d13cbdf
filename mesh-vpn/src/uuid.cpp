/*
 * Makes random version 4 UUIDs and converts them to and from text; parse accepts what to_text
 * writes, and also 32 digits without hyphens.
 */
#include "mesh_vpn/uuid.hpp"

#include "platform/hex.hpp"
#include "platform/random.hpp"

namespace mesh_vpn::uuid {

Uuid new_v4() {
  Uuid out = platform::random_array<16>();
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // RFC variant
  return out;
}

std::string to_text(const Uuid& uuid) {
  const std::string hex = platform::hex_encode(uuid);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<Uuid> parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing hyphen in a slot and a stray one elsewhere.
      if (hyphen_slot != (text[i] == '-')) return std::nullopt;
      if (!hyphen_slot) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  auto bytes = platform::hex_decode(digits);
  if (!bytes) return std::nullopt;
  Uuid out{};
  // Both accepted lengths leave 32 digits, hence 16 bytes, which fill the array exactly.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace mesh_vpn::uuid
