#include <gtest/gtest.h>

#include "h3_probe/huffman.hpp"
#include "hex.hpp"

namespace h3_probe {
namespace {

using test::hex;

TEST(Huffman, DecodesTheRfc7541Samples) {
  // The Huffman-coded strings of RFC 7541 §C.4 and §C.6.
  struct Case {
    const char* coded;
    const char* text;
  };
  for (const Case& c : {
           Case{"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
           Case{"a8eb 1064 9cbf", "no-cache"},
           Case{"25a8 49e9 5ba9 7d7f", "custom-key"},
           Case{"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
           Case{"6402", "302"},
           Case{"aec3 771a 4b", "private"},
           Case{"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
           Case{"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
           Case{"", ""},
       }) {
    auto text = huffman_decode(hex(c.coded));
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(Huffman, RefusesBadPaddingAndEos) {
  // "0" is 00000; three padding bits must be ones.
  EXPECT_TRUE(huffman_decode(hex("07")));
  for (const char* coded : {
           "06",        // padding with a zero bit
           "07ff",      // eleven bits of padding
           "ff",        // eight bits of padding and no symbol
           "ffffffff",  // EOS itself (30 ones) inside the string
       }) {
    EXPECT_EQ(huffman_decode(hex(coded)), std::unexpected(ProbeError::BadHuffman)) << coded;
  }
}

}  // namespace
}  // namespace h3_probe
