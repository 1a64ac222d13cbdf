#include <gtest/gtest.h>

#include <unordered_set>

#include "crypto/hmac.hpp"
#include "golden.hpp"
#include "veltra_proto/token/reset_token.hpp"

namespace veltra_proto {
namespace {

TEST(ResetTokenTest, MatchesIndependentHmacVectors) {
  const auto cases = golden::vectors("reset_token");
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& c : cases) {
    const crypto::HmacSha256Key key(golden::bytes(c[0]));
    const ConnectionId id(golden::bytes(c[1]));
    const ResetToken token(key, id);
    const auto expected = golden::bytes(c[2]);
    EXPECT_TRUE(std::equal(token.bytes().begin(), token.bytes().end(), expected.begin(), expected.end())) << c[1];
    EXPECT_EQ(token, ResetToken(key, id));
  }
}

TEST(ResetTokenTest, DifferentKeysGiveDifferentTokens) {
  const ConnectionId id(golden::bytes("0102030405060708"));
  const crypto::HmacSha256Key a(golden::bytes(std::string(128, 'a')));
  const crypto::HmacSha256Key b(golden::bytes(std::string(128, 'b')));
  EXPECT_NE(ResetToken(a, id), ResetToken(b, id));
  std::unordered_set<ResetToken> set = {ResetToken(a, id), ResetToken(b, id), ResetToken(a, id)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ResetTokenTest, ConstantTimeNeCombinesEveryByte) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c : {Case{"00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff", true},
                        Case{"00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeefe", false},
                        Case{"00112233445566778899aabbccddeeff", "80112233445566778899aabbccddeeff", false},
                        Case{"", "", true}}) {
    const auto a = golden::bytes(*c.a ? c.a : "-");
    const auto b = golden::bytes(*c.b ? c.b : "-");
    EXPECT_EQ(constant_time_ne(a, b) == 0, c.equal) << c.b;
  }
}

}  // namespace
}  // namespace veltra_proto
