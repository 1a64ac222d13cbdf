#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <array>

namespace platform {
namespace {

constexpr Base64Alphabet BOTH[] = {Base64Alphabet::Standard, Base64Alphabet::UrlSafe};

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 70; ++length) {
    for (auto alphabet : BOTH) {
      std::string text = base64_encode(bytes, alphabet);
      EXPECT_EQ(text.size(), base64_encoded_length(bytes.size()));
      auto decoded = base64_decode(text, alphabet);
      ASSERT_TRUE(decoded.has_value()) << text;
      EXPECT_EQ(*decoded, bytes);
    }
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 251));
  }
}

TEST(Base64, Rfc4648TextsWithoutPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    for (auto alphabet : BOTH) EXPECT_EQ(base64_encode(as_bytes(plain), alphabet), text);
  }
  const std::vector<std::uint8_t> high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high, Base64Alphabet::Standard), "+/+/");
  EXPECT_EQ(base64_encode(high, Base64Alphabet::UrlSafe), "-_-_");
}

TEST(Base64, RefusesEveryMalformedText) {
  struct Case {
    std::string_view text;
    Base64Alphabet alphabet;
    Base64Error error;
  };
  using enum Base64Alphabet;
  using enum Base64Error;
  const Case cases[] = {
      {"Zm9vYg==", Standard, Padding},
      {"Zm9vYg=", UrlSafe, Padding},
      {"Zm=v", Standard, Padding},  // padding inside the text
      {"=", Standard, Padding},
      {"Zm9vY", Standard, InvalidLength},
      {"Z", UrlSafe, InvalidLength},
      {"Zm9v+g", UrlSafe, InvalidCharacter},
      {"Zm9v/g", UrlSafe, InvalidCharacter},
      {"Zm9v-g", Standard, InvalidCharacter},
      {"Zm9v_g", Standard, InvalidCharacter},
      {"Zm 9", Standard, InvalidCharacter},
      {"Zm9v\nYg", Standard, InvalidCharacter},
      {std::string_view("Zm\0v", 4), Standard, InvalidCharacter},
      {"Zm\xc3\xa9", Standard, InvalidCharacter},
      {"Zh", Standard, NonZeroTrailingBits},
      {"Zm9", Standard, NonZeroTrailingBits},
      {"AB", UrlSafe, NonZeroTrailingBits},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text, c.alphabet);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text << ": " << to_string(decoded.error());
  }
}

// Every accepted short text must be the encoding of what it decodes to: no two texts name
// the same bytes. Checked over all texts of two and three characters.
TEST(Base64, EveryAcceptedTextIsCanonical) {
  for (auto alphabet : BOTH) {
    const std::string_view digits =
        alphabet == Base64Alphabet::Standard
            ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::size_t accepted2 = 0, accepted3 = 0;
    std::string text(3, ' ');
    for (char a : digits) {
      for (char b : digits) {
        text.assign({a, b});
        if (auto bytes = base64_decode(text, alphabet)) {
          ++accepted2;
          EXPECT_EQ(base64_encode(*bytes, alphabet), text);
        }
        for (char c : digits) {
          text.assign({a, b, c});
          if (auto bytes = base64_decode(text, alphabet)) {
            ++accepted3;
            EXPECT_EQ(base64_encode(*bytes, alphabet), text);
          }
        }
      }
    }
    EXPECT_EQ(accepted2, 256u);
    EXPECT_EQ(accepted3, 65536u);
  }
}

TEST(Base64, DecodeIntoNeedsTheExactLength) {
  const std::string text = base64_encode(std::array<std::uint8_t, 32>{1, 2, 3}, Base64Alphabet::UrlSafe);
  EXPECT_EQ(text.size(), 43u);
  std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(base64_decode_into(text, Base64Alphabet::UrlSafe, key).has_value());
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[2], 3);
  std::array<std::uint8_t, 31> short_key{};
  EXPECT_EQ(base64_decode_into(text, Base64Alphabet::UrlSafe, short_key).error(), Base64Error::InvalidLength);
  EXPECT_EQ(base64_decode_into(text + "A", Base64Alphabet::UrlSafe, key).error(), Base64Error::InvalidLength);
}

}  // namespace
}  // namespace platform
