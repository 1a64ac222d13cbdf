#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform::uuid {
namespace {

constexpr Uuid SAMPLE = {0x6b, 0x29, 0xfc, 0x40, 0xca, 0x47, 0x10, 0x67,
                         0xb3, 0x1d, 0x00, 0xdd, 0x01, 0x06, 0x62, 0xda};

TEST(UuidText, OneParserOfTheUsualForms) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  const Case cases[] = {
      {"6b29fc40-ca47-1067-b31d-00dd010662da", true},
      {"6B29FC40-CA47-1067-B31D-00DD010662DA", true},
      {"6b29fc40ca471067b31d00dd010662da", true},
      {"{6b29fc40-ca47-1067-b31d-00dd010662da}", true},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},
      {"{6b29fc40ca471067b31d00dd010662da}", true},
      {"urn:uuid:6b29fc40-ca47-1067-b31d-00dd010662da", true},
      {"urn:uuid:6b29fc40ca471067b31d00dd010662da", false},
      {"URN:UUID:6b29fc40-ca47-1067-b31d-00dd010662da", false},
      {"{urn:uuid:6b29fc40-ca47-1067-b31d-00dd010662da}", false},
      {"{6b29fc40-ca47-1067-b31d-00dd010662da", false},
      {"6b29fc40-ca47-1067-b31d-00dd010662da}", false},
      {"6b29fc4-0ca47-1067-b31d-00dd010662da", false},  // a hyphen out of place
      {"6b29fc40-ca47-1067-b31d-00dd010662d", false},
      {"6b29fc40-ca47-1067-b31d-00dd010662daa", false},
      {"6b29fc40-ca47-1067-b31d-00dd010662dg", false},
      {"6b29fc40+ca47-1067-b31d-00dd010662da", false},
      {" 6b29fc40-ca47-1067-b31d-00dd010662da", false},
      {"6b29fc40ca471067b31d00dd010662d", false},
      {"", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, SAMPLE) << c.text;
    }
  }
}

TEST(UuidText, RandomVersionFourValuesWriteAndReadBack) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid value = random_v4();
    EXPECT_EQ(value[6] >> 4, 4);
    EXPECT_EQ(value[8] >> 6, 2);
    const std::string text = to_string(value);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    EXPECT_EQ(parse(text), value);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(to_string(SAMPLE), "6b29fc40-ca47-1067-b31d-00dd010662da");
  EXPECT_TRUE(is_nil(Uuid{}));
  EXPECT_FALSE(is_nil(SAMPLE));
}

}  // namespace
}  // namespace platform::uuid
