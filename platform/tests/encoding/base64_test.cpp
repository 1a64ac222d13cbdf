#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 70; ++length) {
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      std::string text = base64_encode(bytes, alphabet);
      EXPECT_EQ(text.size(), base64_encoded_length(bytes.size()));
      auto decoded = base64_decode(text, alphabet);
      ASSERT_TRUE(decoded.has_value()) << text;
      EXPECT_EQ(*decoded, bytes);
    }
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 251));
  }
}

TEST(Base64, KnownTexts) {
  EXPECT_EQ(base64_encode(as_bytes("foobar"), Base64Alphabet::Standard), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(as_bytes("fooba"), Base64Alphabet::Standard), "Zm9vYmE");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}, Base64Alphabet::Standard), "+/8");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}, Base64Alphabet::UrlSafe), "-_8");
}

TEST(Base64, RefusesEveryMalformedText) {
  struct Case {
    std::string_view text;
    Base64Alphabet alphabet;
    Base64Error error;
  };
  const Case cases[] = {
      {"Zm9vYg==", Base64Alphabet::Standard, Base64Error::Padding},
      {"Zm9vY", Base64Alphabet::Standard, Base64Error::InvalidLength},
      {"Zm9v+g", Base64Alphabet::UrlSafe, Base64Error::InvalidCharacter},
      {"Zm9v-g", Base64Alphabet::Standard, Base64Error::InvalidCharacter},
      {"Zm 9", Base64Alphabet::Standard, Base64Error::InvalidCharacter},
      {"Zh", Base64Alphabet::Standard, Base64Error::NonZeroTrailingBits},
      {"Zm9", Base64Alphabet::Standard, Base64Error::NonZeroTrailingBits},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text, c.alphabet);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text << ": " << to_string(decoded.error());
  }
}

}  // namespace
}  // namespace platform
