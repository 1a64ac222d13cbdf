// The test pattern is defined byte by byte (byte k is byte k % 8, least significant first, of
// SplitMix64 of k / 8); the server fills it word by word from any offset, and a body that
// differed where a block starts or ends mid-word would fail every digest check downstream.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quic_peer/pattern.hpp"

namespace quic_peer {
namespace {

std::uint8_t pattern_byte(std::uint64_t at) {
  std::uint64_t z = at / 8 + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> (8 * (at % 8)));
}

TEST(PatternTest, AnyRangeHoldsTheBytesOfItsOffsets) {
  struct Case {
    std::uint64_t offset;
    std::size_t length;
  };
  // Lengths around 64 bytes cross the step of the eight-word path and its word-by-word rest.
  for (const Case c : {Case{0, 0}, Case{0, 1}, Case{0, 8}, Case{0, 65'536}, Case{3, 2}, Case{3, 5}, Case{5, 21},
                       Case{7, 1}, Case{8, 15}, Case{0, 63}, Case{0, 64}, Case{1, 71}, Case{6, 137}, Case{16, 200},
                       Case{65'533, 70'000}, Case{(1ULL << 40) + 1, 1'003}}) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    std::vector<std::uint8_t> filled(c.length + 1, 0xAA);
    fill_pattern(c.offset, platform::MutableByteView(filled).first(c.length));
    for (std::size_t i = 0; i < c.length; ++i) ASSERT_EQ(filled[i], pattern_byte(c.offset + i)) << "byte " << i;
    EXPECT_EQ(filled[c.length], 0xAA) << "written past the end";
  }
}

}  // namespace
}  // namespace quic_peer
