#include <gtest/gtest.h>

#include "h3_probe/wire.hpp"
#include "hex.hpp"

namespace h3_probe {
namespace {

using test::hex;

TEST(Varint, EncodesAndDecodesTheRfc9000Samples) {
  // RFC 9000 §A.1.
  struct Case {
    std::uint64_t value;
    const char* encoded;
  };
  for (const Case& c : {Case{151288809941952652u, "c2197c5eff14e88c"}, Case{494878333, "9d7f3e7d"},
                        Case{15293, "7bbd"}, Case{37, "25"}}) {
    Bytes out;
    put_varint(out, c.value);
    EXPECT_EQ(out, hex(c.encoded)) << c.value;
    Bytes in = hex(std::string(c.encoded) + "ff");
    ByteView view(in);
    EXPECT_EQ(take_varint(view), c.value);
    EXPECT_EQ(view.size(), 1u);
  }
  // A longer encoding than needed reads the same.
  Bytes long_form = hex("4025");
  ByteView view(long_form);
  EXPECT_EQ(take_varint(view), 37u);
  // Cut short: nothing read, nothing consumed.
  Bytes cut = hex("9d7f3e");
  ByteView cut_view(cut);
  EXPECT_EQ(take_varint(cut_view), std::nullopt);
  EXPECT_EQ(cut_view.size(), 3u);
}

TEST(PrefixedInteger, EncodesAndDecodesTheRfc7541Samples) {
  // RFC 7541 §C.1, with flags in the bits above the prefix.
  struct Case {
    std::uint64_t value;
    unsigned prefix;
    std::uint8_t flags;
    const char* encoded;
  };
  for (const Case& c : {Case{10, 5, 0x00, "0a"}, Case{1337, 5, 0x00, "1f9a0a"}, Case{42, 8, 0x00, "2a"},
                        Case{10, 5, 0xe0, "ea"}, Case{30, 5, 0x00, "1e"}, Case{31, 5, 0x00, "1f00"}}) {
    Bytes out;
    put_prefixed(out, c.flags, c.prefix, c.value);
    EXPECT_EQ(out, hex(c.encoded)) << c.value;
    ByteView view(out);
    EXPECT_EQ(take_prefixed(view, c.prefix), c.value);
    EXPECT_TRUE(view.empty());
  }
  struct Bad {
    const char* encoded;
    ProbeError error;
  };
  for (const Bad& b : {Bad{"", ProbeError::Truncated}, Bad{"1f9a", ProbeError::Truncated},
                       Bad{"1f ffffffffffffffffff 01", ProbeError::IntegerOverflow}}) {
    Bytes in = hex(b.encoded);
    ByteView view(in);
    EXPECT_EQ(take_prefixed(view, 5), std::unexpected(b.error)) << b.encoded;
  }
  EXPECT_EQ(to_string(ProbeError::IntegerOverflow), "integer too large");
}

}  // namespace
}  // namespace h3_probe
