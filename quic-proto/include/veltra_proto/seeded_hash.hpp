#pragma once
// A keyed hash for tables whose keys a peer chooses (stream ids, sequence numbers). The key
// is drawn once per process from the secure random source, so a peer cannot predict which
// bucket a key lands in and cannot aim many keys at one bucket.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "veltra_proto/stream_id.hpp"

namespace veltra_proto {

namespace seeded_hash_detail {

// SipHash-c-d of one 64-bit word, read as 8 little-endian message bytes.
template <int C, int D>
constexpr std::uint64_t siphash_word(std::uint64_t k0, std::uint64_t k1, std::uint64_t word) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  };
  absorb(word);
  absorb(std::uint64_t{8} << 56);  // the final block: message length 8, no tail bytes
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace seeded_hash_detail

class SeededHash {
 public:
  // The process key.
  SeededHash();
  // A chosen key, for tests.
  SeededHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

  std::size_t operator()(std::uint64_t value) const noexcept {
    return static_cast<std::size_t>(seeded_hash_detail::siphash_word<1, 3>(k0_, k1_, value));
  }
  std::size_t operator()(StreamId id) const noexcept { return (*this)(id.value()); }

  // The output is well mixed already: open-addressed tables use it without mixing it again.
  using is_avalanching = std::true_type;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace veltra_proto
