#include "platform/hex.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00017f80abff");
  EXPECT_EQ(hex_decode("00017f80abff").value(), bytes);
  EXPECT_EQ(hex_decode("00017F80ABFF").value(), bytes);
  EXPECT_EQ(hex_decode("").value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, RefusesMalformedText) {
  const std::pair<std::string_view, HexError> cases[] = {
      {"abc", HexError::OddLength},       {"0", HexError::OddLength},
      {"0g", HexError::InvalidCharacter}, {"g0", HexError::InvalidCharacter},
      {" 00", HexError::OddLength},       {"00 0", HexError::InvalidCharacter},
      {"0x00", HexError::InvalidCharacter}, {"\xc3\xa9", HexError::InvalidCharacter},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

}  // namespace
}  // namespace platform
