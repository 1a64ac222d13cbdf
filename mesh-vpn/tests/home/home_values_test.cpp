// Home identifiers, the policy generation, the access password and DNS observation records.

#include <gtest/gtest.h>

#include <limits>

#include "mesh_vpn/home/access_password.hpp"
#include "mesh_vpn/home/dns_observation.hpp"
#include "mesh_vpn/home/ids.hpp"

namespace mesh_vpn::home {
namespace {

// Checks the limits of the small Home value types: identifiers, the policy generation, the access
// password and DNS observation records. Identifiers, generations and passwords are checked in
// create, so a bad value never becomes an object. Observation records are plain fields that can
// hold anything until validate is called.
TEST(HomeIdentifiers, RefuseOnlyAllZeroBytes) {
  HomeSessionId::Bytes zero{};
  HomeSessionId::Bytes one{};
  // A single nonzero byte, here the last, is enough for acceptance, so the check must look at all
  // 16 bytes.
  one[15] = 1;
  EXPECT_EQ(to_string(HomeSessionId::create(zero).error()), "VPN protocol error: HomeSessionId is zero");
  EXPECT_EQ(to_string(HomeAttemptId::create(zero).error()), "VPN protocol error: HomeAttemptId is zero");
  EXPECT_EQ(to_string(HomePresenceNonce::create(zero).error()), "VPN protocol error: HomePresenceNonce is zero");
  EXPECT_EQ(HomeSessionId::create(one)->bytes(), one);
}

TEST(HomePolicyGenerationTest, IsNonzeroAndStopsAtTheLargestValue) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(to_string(HomePolicyGeneration::create(0).error()),
            "configuration error: Home policy generation must be nonzero");
  // MAX - 1 steps to MAX, but MAX has no successor: next reports an error where plain unsigned
  // addition would wrap to 0, the value that create refuses.
  EXPECT_EQ(HomePolicyGeneration::create(MAX - 1)->next()->value(), MAX);
  EXPECT_EQ(to_string(HomePolicyGeneration::create(MAX)->next().error()),
            "configuration error: Home policy generation is exhausted");
}

TEST(HomeAccessPasswordTest, AcceptsOneTo256BytesWithoutControlCharacters) {
  const std::string refused_text =
      "configuration error: Home access password must be 1-256 bytes without control characters";
  std::string three_byte_characters;
  // 100 characters of 3 bytes each: well under 256 counted as characters, over it as bytes. The
  // refusal below shows that bytes are counted.
  for (int i = 0; i < 100; ++i) three_byte_characters += "\xE2\x82\xAC";  // 300 bytes
  // Control characters beyond ASCII count as well: U+0085 is the two bytes C2 85. The last row is
  // not valid UTF-8 and gets the same refusal text.
  const std::pair<std::string, bool> cases[] = {
      {std::string(256, 'a'), true},
      {"\xC3\xA9t\xC3\xA9 password", true},
      {std::string(257, 'a'), false},
      {"", false},
      {"tab\there", false},
      {"next\xC2\x85line", false},  // U+0085
      {"del\x7F", false},
      {three_byte_characters, false},
      {"\xFF\xFE", false},
  };
  for (const auto& [text, accepted] : cases) {
    // One call passes a view and the other a temporary string; both ways in must reach the same
    // verdict.
    auto borrowed = HomeAccessPassword::create(std::string_view(text));
    auto owned = HomeAccessPassword::create(std::string(text));
    EXPECT_EQ(borrowed.has_value(), accepted) << text.size();
    EXPECT_EQ(owned.has_value(), accepted);
    if (accepted) {
      EXPECT_EQ(borrowed->expose(), text);
    } else {
      EXPECT_EQ(to_string(borrowed.error()), refused_text);
    }
  }
}

TEST(HomeDnsObservationTest, ResultConsistencyTable) {
  struct Case {
    std::optional<std::uint16_t> code;
    bool failed;
    std::optional<std::uint8_t> kind;
    bool consistent;
  };
  // Columns are code, failed, kind and the expected verdict. Without a code, the result must be a
  // failure of kind 0 or 2 here; kind 3 passes with code 2 but not with code 3. A kind without a
  // failure is refused, and so is a failure with a code but no kind. Codes pass at 4095 and fail
  // at 4096.
  const Case cases[] = {
      {std::nullopt, true, 0, true},    {std::nullopt, true, 2, true},  {std::nullopt, true, 3, false},
      {std::nullopt, false, std::nullopt, false}, {0, false, std::nullopt, true}, {3, false, std::nullopt, true},
      {4095, false, std::nullopt, true}, {4096, false, std::nullopt, false}, {2, true, 3, true},
      {3, true, 3, false},              {0, true, std::nullopt, false}, {2, true, 1, false},
      {2, false, 3, false},
  };
  for (const Case& c : cases) {
    const HomeDnsObservedResult result{c.code, c.failed, c.kind};
    auto checked = result.validate();
    // 65535 marks a missing code in the failure message; no row uses it as a real code.
    EXPECT_EQ(checked.has_value(), c.consistent) << c.code.value_or(65535) << " " << c.failed;
    if (!checked) {
      EXPECT_EQ(to_string(checked.error()), "VPN protocol error: Home DNS observation is inconsistent");
    }
  }
}

TEST(HomeDnsObservationTest, NeedsNonzeroNumbersAndAnAgeThatFitsMilliseconds) {
  HomeDnsObservation observation;
  observation.sequence = 1;
  observation.query_ordinal = 1;
  observation.result = {0, false, std::nullopt};
  // 18446744073709551 s is 18446744073709551000 ms, and 615000000 ns adds 615 ms, giving
  // 18446744073709551615, the largest 64-bit value. One more millisecond no longer fits.
  observation.age = {18'446'744'073'709'551, 615'000'000};  // 2^64 - 1 ms
  EXPECT_TRUE(observation.validate());
  observation.age.nanoseconds = 616'000'000;  // 2^64 ms
  EXPECT_FALSE(observation.validate());
  // Back to a zero age, so that the refusals below can come from the zero numbers alone.
  observation.age = {};
  observation.sequence = 0;
  EXPECT_FALSE(observation.validate());
  observation.sequence = 1;
  observation.query_ordinal = 0;
  EXPECT_FALSE(observation.validate());
}

}  // namespace
}  // namespace mesh_vpn::home
