#include "veltra_proto/chacha_rng.hpp"

#include <bit>

namespace veltra_proto {

namespace chacha_rng_detail {

constexpr std::array<std::uint32_t, 4> SIGMA = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace chacha_rng_detail

ChaCha12Rng::ChaCha12Rng(const Seed& seed) {
  for (std::size_t i = 0; i < key_.size(); ++i) {
    key_[i] = static_cast<std::uint32_t>(seed[4 * i]) | static_cast<std::uint32_t>(seed[4 * i + 1]) << 8 |
              static_cast<std::uint32_t>(seed[4 * i + 2]) << 16 | static_cast<std::uint32_t>(seed[4 * i + 3]) << 24;
  }
}

void ChaCha12Rng::refill() {
  using chacha_rng_detail::quarter_round;
  std::array<std::uint32_t, 16> input{};
  for (std::size_t i = 0; i < 4; ++i) input[i] = chacha_rng_detail::SIGMA[i];
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key_[i];
  input[12] = static_cast<std::uint32_t>(counter_);
  input[13] = static_cast<std::uint32_t>(counter_ >> 32);
  // Words 14 and 15 (the nonce) stay zero: one seed, one stream.
  std::array<std::uint32_t, 16> x = input;
  for (int round = 0; round < 12; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) block_[i] = x[i] + input[i];
  ++counter_;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= block_.size()) refill();
  return block_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | high << 32;
}

void ChaCha12Rng::fill_bytes(platform::MutableByteView out) {
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint32_t word = next_u32();
    for (int b = 0; b < 4 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<std::uint8_t>(word);
      word >>= 8;
    }
  }
}

std::uint64_t ChaCha12Rng::in_range_inclusive(std::uint64_t low, std::uint64_t high) {
  const std::uint64_t span = high - low;
  if (span == ~std::uint64_t{0}) return next_u64();
  const std::uint64_t width = span + 1;
  const std::uint64_t reject_below = (0 - width) % width;  // 2^64 mod width
  for (;;) {
    const std::uint64_t draw = next_u64();
    if (draw >= reject_below) return low + draw % width;
  }
}

ChaCha12Rng::Seed ChaCha12Rng::next_seed() {
  Seed seed;
  fill_bytes(seed);
  return seed;
}

}  // namespace veltra_proto
