#include "platform/seeded_hash.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include "platform/random.hpp"

namespace platform {
namespace seeded_hash_detail {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Little-endian loads: a single load on the usual hosts, where a byte loop is not
// recognised as one.
std::uint64_t load_word(const std::uint8_t* bytes) noexcept {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

std::uint32_t load_half(const std::uint8_t* bytes) noexcept {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

// The last 0 to 7 bytes, little-endian; from 4 bytes on as two overlapping halves.
std::uint64_t load_tail(const std::uint8_t* bytes, std::size_t count) noexcept {
  if (count >= 4) {
    return std::uint64_t{load_half(bytes)} | (std::uint64_t{load_half(bytes + count - 4)} << (8 * (count - 4)));
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

template <int C, int D>
std::uint64_t siphash(const SipKey& key, ByteView bytes) noexcept {
  SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
             key[1] ^ 0x7465646279746573ull};
  const auto compress = [&s](std::uint64_t word) {
    s.v3 ^= word;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= word;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) compress(load_word(bytes.data() + offset));
  compress((std::uint64_t{bytes.size()} << 56) | load_tail(bytes.data() + whole, bytes.size() - whole));
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// One random key per process, drawn on first use; instances differ by a counter.
const SipKey& process_key() {
  static const SipKey key = [] {
    SipKey drawn;
    random_fill({reinterpret_cast<std::uint8_t*>(drawn.data()), sizeof drawn});
    return drawn;
  }();
  return key;
}

std::atomic<std::uint64_t> instance_counter{0};

}  // namespace seeded_hash_detail

std::uint64_t siphash_1_3(const SipKey& key, ByteView bytes) noexcept {
  return seeded_hash_detail::siphash<1, 3>(key, bytes);
}

std::uint64_t siphash_2_4(const SipKey& key, ByteView bytes) noexcept {
  return seeded_hash_detail::siphash<2, 4>(key, bytes);
}

SeededHash::SeededHash() noexcept : key_(seeded_hash_detail::process_key()) {
  key_[0] += seeded_hash_detail::instance_counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace platform
