#include "quic_peer/pattern.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUIC_PEER_PATTERN_AVX512 1
#endif

namespace quic_peer {

namespace pattern_detail {

// SplitMix64 of the word index: every 8-byte word of the pattern differs.
std::uint64_t word(std::uint64_t index) {
  std::uint64_t z = index + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The word's bytes, least significant first.
void store_le(std::uint8_t* to, std::uint64_t bits) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(to, &bits, sizeof bits);
  } else {
    for (std::size_t byte = 0; byte < sizeof bits; ++byte) to[byte] = static_cast<std::uint8_t>(bits >> (8 * byte));
  }
}

#if QUIC_PEER_PATTERN_AVX512
// Whole words eight at a time where the processor multiplies 64-bit lanes (AVX-512 DQ):
// the same SplitMix64 steps on eight consecutive indices, stored least significant byte
// first as x86 does. Returns how many words it stored, a multiple of 8.
__attribute__((target("avx512f,avx512dq"))) std::size_t store_words_x8(std::uint8_t* to, std::uint64_t index,
                                                                      std::size_t words) {
  __m512i indices =
      _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(index)), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  const __m512i increment = _mm512_set1_epi64(static_cast<long long>(0x9E3779B97F4A7C15ULL));
  const __m512i first = _mm512_set1_epi64(static_cast<long long>(0xBF58476D1CE4E5B9ULL));
  const __m512i second = _mm512_set1_epi64(static_cast<long long>(0x94D049BB133111EBULL));
  const __m512i eight = _mm512_set1_epi64(8);
  std::size_t done = 0;
  for (; words - done >= 8; done += 8) {
    __m512i z = _mm512_add_epi64(indices, increment);
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), first);
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), second);
    z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
    _mm512_storeu_si512(to + 8 * done, z);
    indices = _mm512_add_epi64(indices, eight);
  }
  return done;
}

bool has_x8_words() {
  static const bool supported = __builtin_cpu_supports("avx512dq") != 0;
  return supported;
}
#endif

}  // namespace pattern_detail

void fill_pattern(std::uint64_t offset, platform::MutableByteView out) {
  // One SplitMix64 step per 8-byte word, not per byte, and whole words stored at once: the
  // test server makes its bodies with this, and it must not be what a throughput
  // measurement measures.
  std::size_t i = 0;
  // The bytes up to the first word boundary, and those after the last whole word.
  const auto put_bytes = [&](std::size_t end) {
    for (; i < end; ++i) {
      const std::uint64_t at = offset + i;
      out[i] = static_cast<std::uint8_t>(pattern_detail::word(at / 8) >> (8 * (at % 8)));
    }
  };
  put_bytes(std::min<std::size_t>(out.size(), (8 - offset % 8) % 8));
  std::uint64_t index = (offset + i) / 8;
#if QUIC_PEER_PATTERN_AVX512
  if (pattern_detail::has_x8_words()) {
    const std::size_t words = pattern_detail::store_words_x8(out.data() + i, index, (out.size() - i) / 8);
    i += 8 * words;
    index += words;
  }
#endif
  for (; out.size() - i >= 8; i += 8, ++index) pattern_detail::store_le(out.data() + i, pattern_detail::word(index));
  put_bytes(out.size());
}

platform::blake3::Hash pattern_digest(std::uint64_t length) {
  platform::blake3::Hasher hasher;
  std::vector<std::uint8_t> block(1 << 16);
  for (std::uint64_t at = 0; at < length; at += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
    fill_pattern(at, platform::MutableByteView(block).first(n));
    hasher.update(platform::ByteView(block).first(n));
  }
  return hasher.finalize();
}

bool write_pattern_file(const std::filesystem::path& file, std::uint64_t length) {
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint8_t> block(1 << 16);
  for (std::uint64_t at = 0; at < length && out; at += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
    fill_pattern(at, platform::MutableByteView(block).first(n));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
  return static_cast<bool>(out);
}

std::optional<platform::blake3::Hash> file_digest(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  platform::blake3::Hasher hasher;
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    hasher.update(platform::ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), n));
  }
  return hasher.finalize();
}

}  // namespace quic_peer
