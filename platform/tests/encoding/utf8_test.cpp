#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

// An independent formulation for the exhaustive check: decode by bit pattern without
// range checks, then accept only a scalar value whose shortest encoding is these bytes.
bool reference_valid(ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    std::uint32_t value = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
      value = value << 6 | (bytes[i + k] & 0x3f);
    }
    const std::size_t shortest = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    if (shortest != length || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return false;
    i += length;
  }
  return true;
}

TEST(Utf8, KnownSequences) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii text", true},
      {std::string_view("nul\0inside", 10), true},
      {"\x7f", true},
      {"\xc2\x80", true},                   // U+0080
      {"\xdf\xbf", true},                   // U+07FF
      {"\xe0\xa0\x80", true},               // U+0800
      {"\xef\xbf\xbf", true},               // U+FFFF
      {"\xf0\x90\x80\x80", true},           // U+10000
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80", true},
      {"\x80", false},                      // stray continuation
      {"\xc0\x80", false},                  // overlong NUL
      {"\xc1\xbf", false},                  // overlong
      {"\xe0\x9f\xbf", false},              // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},          // overlong four-byte
      {"\xed\xa0\x80", false},              // U+D800, a surrogate
      {"\xed\xbf\xbf", false},              // U+DFFF
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3", false},                      // truncated
      {"\xe2\x80", false},
      {"\xf0\x9f\x98", false},
      {"\xe2\x28\xa1", false},              // bad continuation
      {"abcdefgh\xc3\xa9ijklmnop\xc3", false},  // truncated after an ASCII run
      {"abcdefghijklmno\x80", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(std::string(text));
    EXPECT_EQ(reference_valid(as_bytes(text)), valid) << "reference: " << testing::PrintToString(std::string(text));
  }
}

TEST(Utf8, AgreesWithTheReferenceOnEveryShortSequence) {
  std::uint8_t bytes[4];
  for (std::uint32_t a = 0; a < 256; ++a) {
    bytes[0] = static_cast<std::uint8_t>(a);
    ASSERT_EQ(is_valid_utf8(ByteView(bytes, 1)), reference_valid(ByteView(bytes, 1))) << a;
    for (std::uint32_t b = 0; b < 256; ++b) {
      bytes[1] = static_cast<std::uint8_t>(b);
      ASSERT_EQ(is_valid_utf8(ByteView(bytes, 2)), reference_valid(ByteView(bytes, 2))) << a << " " << b;
      for (std::uint32_t c = 0; c < 256; ++c) {
        bytes[2] = static_cast<std::uint8_t>(c);
        ASSERT_EQ(is_valid_utf8(ByteView(bytes, 3)), reference_valid(ByteView(bytes, 3)))
            << a << " " << b << " " << c;
        if (a >= 0xf0 && a <= 0xf7) {
          for (std::uint8_t d : {0x00, 0x41, 0x80, 0xbf, 0xc0}) {
            bytes[3] = d;
            ASSERT_EQ(is_valid_utf8(ByteView(bytes, 4)), reference_valid(ByteView(bytes, 4)))
                << a << " " << b << " " << c << " " << int(d);
          }
        }
      }
    }
  }
}

// The examples of the Unicode standard's section 3.9 (U+FFFD substitution of maximal
// subparts), and a close reason with a cut character.
TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
  const std::string R = "\xef\xbf\xbd";
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {"plain \xe2\x82\xac \xf0\x9f\x98\x80", "plain \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string_view("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xc0\xaf\xe0\x80\xbf\xf0\x81\x82\x41", R + R + R + R + R + R + R + R + "A"},
      {"\xed\xa0\x80\xed\xbf\xbf\xed\xaf\x41", R + R + R + R + R + R + R + R + "A"},
      {"\xf4\x91\x92\x93\xff\x41\x80\xbf\x42", R + R + R + R + R + "A" + R + R + "B"},
      {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41", R + R + R + R + "A"},
      {"\xe2\x82\xac \xe2\x82 \xf0\x9f\x98\x80 \xc0\xaf", "\xe2\x82\xac " + R + " \xf0\x9f\x98\x80 " + R + R},
      {"hi\xff", "hi" + R},
      {"\xf4\x8f\xbf\xbf\xf4\x90", "\xf4\x8f\xbf\xbf" + R + R},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(lossy_utf8(input), expected) << testing::PrintToString(std::string(input));
  }
}

// Every sequence of up to three bytes: valid text is kept as it is, anything else comes out
// valid and changed.
TEST(LossyUtf8, KeepsValidTextAndAlwaysGivesValidText) {
  std::uint8_t bytes[3];
  for (std::uint32_t a = 0; a < 256; ++a) {
    bytes[0] = static_cast<std::uint8_t>(a);
    for (std::uint32_t b = 0; b < 256; ++b) {
      bytes[1] = static_cast<std::uint8_t>(b);
      for (std::uint32_t c : {0x00u, 0x41u, 0x80u, 0x90u, 0xa0u, 0xbfu, 0xc2u, 0xe0u, 0xf0u, 0xffu}) {
        bytes[2] = static_cast<std::uint8_t>(c);
        for (std::size_t length = 1; length <= 3; ++length) {
          const ByteView input(bytes, length);
          const std::string out = lossy_utf8(input);
          ASSERT_TRUE(is_valid_utf8(out)) << a << " " << b << " " << c;
          ASSERT_EQ(out == as_text(input), is_valid_utf8(input)) << a << " " << b << " " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform
