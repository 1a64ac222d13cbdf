#pragma once
// PCG32 (PCG-XSH-RR: 64-bit state, 32-bit output), seeded from 16 bytes the way the
// published generator is: the first 8 bytes (little-endian) are the state, the next 8 the
// stream. Small, fast and reproducible, so two controllers with one seed choose alike.

#include <array>
#include <cstdint>

namespace veltra_proto::congestion::bbr3 {

class Pcg32 {
 public:
  static constexpr std::uint64_t MULTIPLIER = 6364136223846793005ULL;

  Pcg32(std::uint64_t state, std::uint64_t stream) : increment_((stream << 1) | 1) {
    state_ = state + increment_;
    step();
  }
  explicit Pcg32(const std::array<std::uint8_t, 16>& seed)
      : Pcg32(read_le(seed.data()), read_le(seed.data() + 8)) {}

  std::uint32_t next_u32() {
    const std::uint64_t old = state_;
    step();
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<std::uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }

  // 1 when the next output, read as a signed number, is not negative.
  std::uint32_t next_bit() { return static_cast<std::int32_t>(next_u32()) >= 0 ? 1 : 0; }

  // A uniform integer in [0, bound] (both ends included), without modulo bias.
  std::uint32_t uniform_inclusive(std::uint32_t bound) {
    const std::uint64_t range = std::uint64_t{bound} + 1;
    const std::uint64_t zone = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % range);
    for (;;) {
      const std::uint64_t value = next_u32();
      if (value < zone) return static_cast<std::uint32_t>(value % range);
    }
  }

 private:
  static std::uint64_t read_le(const std::uint8_t* bytes) {
    std::uint64_t out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | bytes[i];
    return out;
  }
  void step() { state_ = state_ * MULTIPLIER + increment_; }

  std::uint64_t state_;
  std::uint64_t increment_;
};

}  // namespace veltra_proto::congestion::bbr3
