#pragma once
// The few Curve25519 field computations OpenSSL does not offer for Ed25519 keys: point
// decompression (RFC 8032 section 5.1.3) and the birational map to the Montgomery
// u-coordinate (RFC 7748 section 4.1).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace relay_lib::crypto::detail {

// An affine Edwards point, both coordinates reduced and little-endian.
struct EdwardsPoint {
  std::array<std::uint8_t, 32> x;
  std::array<std::uint8_t, 32> y;
};

// Decompresses a 32-byte encoding. y is the low 255 bits reduced modulo p (a non-canonical
// y is accepted), and x = 0 with the sign bit set is accepted as x = 0: we only refuse
// encodings that name no curve point at all. Nothing for a y with no matching x.
std::optional<EdwardsPoint> decompress(std::span<const std::uint8_t, 32> encoding);

// u = (1 + y) / (1 - y) mod p, little-endian. For y = 1 (the neutral element) the inverse
// of 0 is taken as 0, which gives u = 0, a low-order X25519 key.
std::array<std::uint8_t, 32> montgomery_u(std::span<const std::uint8_t, 32> reduced_y);

}  // namespace relay_lib::crypto::detail
