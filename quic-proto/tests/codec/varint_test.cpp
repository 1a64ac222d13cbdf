#include "veltra_proto/varint.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/hex.hpp"

namespace veltra_proto {
namespace varint_test {

std::vector<std::uint8_t> hex(std::string_view text) { return platform::hex_decode(text).value(); }

TEST(VarInt, DecodesRfc9000AppendixASamples) {
  struct Case {
    std::string_view bytes;
    std::uint64_t value;
  };
  for (const Case& c : {Case{"c2197c5eff14e88c", 151288809941952652ull}, Case{"9d7f3e7d", 494878333},
                        Case{"7bbd", 15293}, Case{"25", 37}, Case{"4025", 37}}) {
    auto bytes = hex(c.bytes);
    Cursor cursor(bytes);
    auto value = VarInt::decode(cursor);
    ASSERT_TRUE(value) << c.bytes;
    EXPECT_EQ(value->into_inner(), c.value) << c.bytes;
    EXPECT_EQ(cursor.remaining(), 0u) << c.bytes;
  }
}

TEST(VarInt, EncodesInTheShortestFormAtEveryBoundary) {
  struct Case {
    std::uint64_t value;
    std::string_view bytes;
  };
  for (const Case& c : {Case{0, "00"}, Case{63, "3f"}, Case{64, "4040"}, Case{16383, "7fff"},
                        Case{16384, "80004000"}, Case{1073741823, "bfffffff"},
                        Case{1073741824, "c000000040000000"}, Case{VarInt::MAX, "ffffffffffffffff"},
                        Case{151288809941952652ull, "c2197c5eff14e88c"}}) {
    VarInt v = VarInt::from_u64(c.value).value();
    std::vector<std::uint8_t> out;
    v.encode(out);
    EXPECT_EQ(platform::hex_encode(out), c.bytes) << c.value;
    EXPECT_EQ(v.size(), out.size()) << c.value;
    Cursor cursor(out);
    EXPECT_EQ(VarInt::decode(cursor), v);
  }
}

TEST(VarInt, RefusesValuesAboveTheBoundAndShortInput) {
  EXPECT_EQ(VarInt::from_u64(VarInt::MAX + 1), std::unexpected(VarIntBoundsExceeded{}));
  EXPECT_EQ(VarInt::from_u64(~std::uint64_t{0}), std::unexpected(VarIntBoundsExceeded{}));
  for (std::string_view truncated : {"", "40", "80ffff", "c0ffffffffffff"}) {
    auto bytes = hex(truncated);
    Cursor cursor(bytes);
    EXPECT_EQ(VarInt::decode(cursor), std::unexpected(UnexpectedEnd{})) << truncated;
  }
}

TEST(VarInt, PrintsDecimalOrHexAsTheStreamAsks) {
  VarInt v = VarInt::constant(255);
  EXPECT_EQ(to_string(v), "255");
  std::ostringstream lower, upper;
  lower << std::hex << v;
  upper << std::hex << std::uppercase << v;
  EXPECT_EQ(lower.str(), "ff");
  EXPECT_EQ(upper.str(), "FF");
}

}  // namespace varint_test
}  // namespace veltra_proto
