#include "platform/seeded_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <unordered_map>

#include "platform/concurrent_map.hpp"

namespace platform {
namespace {

SipKey reference_key() {
  // Key bytes 00..0f, read little-endian as two words.
  return {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
}

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// The reference vectors of the SipHash paper (key 00..0f, message 00..len-1); the tables'
// SipHash-1-3 shares every step with it except the round counts.
// Lengths 0 to 16 take every tail length, with and without whole words before it.
TEST(SeededHash, SipHash24MatchesTheReferenceVectors) {
  constexpr std::array<std::uint64_t, 17> EXPECTED = {
      0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
      0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
      0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
      0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
      0x3f2acc7f57c29bdbull};
  for (std::size_t n = 0; n < EXPECTED.size(); ++n) {
    EXPECT_EQ(siphash_2_4(reference_key(), counting_bytes(n)), EXPECTED[n]) << n << " bytes";
  }
}

TEST(SeededHash, KeyChangesTheResultAndTheLengthIsCounted) {
  const SipKey key = reference_key();
  const SipKey other{key[0] + 1, key[1]};
  const auto message = counting_bytes(20);
  EXPECT_NE(siphash_1_3(key, message), siphash_1_3(other, message));
  EXPECT_EQ(siphash_1_3(key, message), siphash_1_3(key, message));
  // A trailing zero byte is not the same message.
  EXPECT_NE(siphash_1_3(key, counting_bytes(8)), siphash_1_3(key, counting_bytes(9)));
}

TEST(SeededHash, InstancesAreKeyedApartAndTextAndViewsAgree) {
  SeededHash first;
  SeededHash second;
  const std::string text = "an identity that some peer chose";
  EXPECT_EQ(first(text), first(std::string_view(text)));
  EXPECT_EQ(first(as_bytes(text)), first(text));
  EXPECT_NE(first(text), second(text));
  const std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  EXPECT_EQ(first(raw), first(ByteView(raw)));
  EXPECT_NE(first(std::pair<std::string, std::string>("a", "bc")), first(std::pair<std::string, std::string>("ab", "c")));
}

TEST(SeededHash, StringKeysAreFoundByViewWithoutBuildingAKey) {
  std::unordered_map<std::string, int, SeededHash, std::equal_to<>> table;
  table.emplace("relay", 1);
  EXPECT_EQ(table.find(std::string_view("relay"))->second, 1);

  ConcurrentMap<std::string, int, SeededHash, std::equal_to<>> map;
  map.insert("relay", 2);
  EXPECT_TRUE(map.contains(std::string_view("relay")));
  EXPECT_FALSE(map.contains(std::string_view("other")));
  EXPECT_EQ(map.get(std::string_view("relay")), 2);
  EXPECT_EQ(map.inspect(std::string_view("relay"), [](const int& v) { return v + 1; }), 3);
  EXPECT_TRUE(map.with(std::string_view("relay"), [](int& v) { v = 5; }));
  EXPECT_EQ(map.get("relay"), 5);
  EXPECT_EQ(map.erase(std::string_view("relay")), 5);
  EXPECT_EQ(map.erase(std::string_view("relay")), std::nullopt);
}

}  // namespace
}  // namespace platform
