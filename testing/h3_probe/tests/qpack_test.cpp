#include <gtest/gtest.h>

#include "h3_probe/qpack.hpp"
#include "hex.hpp"

namespace h3_probe {
namespace {

using test::hex;

TEST(Qpack, EncodesStaticReferencesAndLiterals) {
  struct Case {
    std::vector<Field> fields;
    const char* encoded;
  };
  const Case cases[] = {
      // RFC 9204 §B.1: a literal value with a static name reference.
      {{{":path", "/index.html"}}, "0000 510b 2f69 6e64 6578 2e68 746d 6c"},
      // Whole fields from the static table: :method GET (17), :status 200 (25), and one
      // past the 6-bit prefix: x-frame-options sameorigin (98 = 63 + 35).
      {{{":method", "GET"}, {":status", "200"}, {"x-frame-options", "sameorigin"}}, "0000 d1 d9 ff23"},
      // A name past the 4-bit prefix: :status (24 = 15 + 9) with a value the table lacks.
      {{{":status", "201"}}, "0000 5f09 03 323031"},
      // A name the table lacks: its 7-byte length fills the 3-bit prefix.
      {{{"x-probe", "1"}}, "0000 2700 782d70726f6265 01 31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_field_section(c.fields), hex(c.encoded)) << c.encoded;
    EXPECT_EQ(decode_field_section(hex(c.encoded)), c.fields) << c.encoded;
  }
}

TEST(Qpack, DecodesHuffmanCodedNamesAndValues) {
  // The Huffman strings of RFC 7541 §C.4 and §C.6 in QPACK field lines.
  const Bytes section = hex(
      "0000"
      "d9"                                            // :status 200
      "5f15 85 aec3771a4b"                            // cache-control (36): private
      "5c 91 9d29ad171863c78f0b97c8e9ae82ae43d3"      // location (12)
      "2f01 25a849e95ba97d7f 89 25a849e95bb8e8b4bf"   // literal name, 8 bytes coded
      "50 8c f1e3c2e5f23a6ba0ab90f4ff");              // :authority (0)
  const std::vector<Field> expected = {{":status", "200"},
                                       {"cache-control", "private"},
                                       {"location", "https://www.example.com"},
                                       {"custom-key", "custom-value"},
                                       {":authority", "www.example.com"}};
  EXPECT_EQ(decode_field_section(section), expected);
}

TEST(Qpack, RefusesDynamicReferencesAndBrokenSections) {
  struct Case {
    const char* encoded;
    ProbeError error;
  };
  for (const Case& c : {
           Case{"0200 d9", ProbeError::DynamicTableReference},        // Required Insert Count 2
           Case{"0000 80", ProbeError::DynamicTableReference},        // indexed, dynamic
           Case{"0000 4003 616263", ProbeError::DynamicTableReference},  // name reference, dynamic
           Case{"0000 10", ProbeError::DynamicTableReference},        // post-base index
           Case{"0000 0003 616263", ProbeError::DynamicTableReference},  // post-base name reference
           Case{"0000 ff24", ProbeError::UnknownStaticIndex},         // index 99
           Case{"0000 5f54 00", ProbeError::UnknownStaticIndex},      // name index 99
           Case{"0000 510b 2f69", ProbeError::Truncated},
           Case{"0000 2703", ProbeError::Truncated},
           Case{"00", ProbeError::Truncated},
           Case{"", ProbeError::Truncated},
           Case{"0000 5181 06", ProbeError::BadHuffman},
       }) {
    EXPECT_EQ(decode_field_section(hex(c.encoded)), std::unexpected(c.error)) << c.encoded;
  }
}

TEST(Qpack, StaticTableEndsAsTheRfcDoes) {
  auto table = static_table();
  ASSERT_EQ(table.size(), 99u);
  EXPECT_EQ(table[0].name, ":authority");
  EXPECT_EQ(table[17].value, "GET");
  EXPECT_EQ(table[25].value, "200");
  EXPECT_EQ(table[71].value, "500");
  EXPECT_EQ(table[98].value, "sameorigin");
}

}  // namespace
}  // namespace h3_probe
