#pragma once
// A deterministic generator: the ChaCha stream cipher with 12 rounds, keyed by a 32-byte
// seed, its keystream read as 32-bit words. Every connection and endpoint draws all its
// randomness from one of these, so a run seeded the same way repeats exactly.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/bytes.hpp"

namespace veltra_proto {

class ChaCha12Rng {
 public:
  using Seed = std::array<std::uint8_t, 32>;

  explicit ChaCha12Rng(const Seed& seed);

  std::uint32_t next_u32();
  // The next two words, the first as the low half.
  std::uint64_t next_u64();
  void fill_bytes(platform::MutableByteView out);
  // Uniform in [low, high] by rejection; low must not exceed high.
  std::uint64_t in_range_inclusive(std::uint64_t low, std::uint64_t high);
  bool next_bool() { return (next_u32() >> 31) != 0; }
  Seed next_seed();

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
};

}  // namespace veltra_proto
