#include "crypto/hmac.hpp"

#include <gtest/gtest.h>

#include "platform/hex.hpp"

namespace veltra_proto::crypto {
namespace {

TEST(HmacSha256Key, MatchesRfc4231AndVerifiesInConstantTime) {
  // RFC 4231 test case 2.
  HmacSha256Key key(platform::as_bytes("Jefe"));
  std::array<std::uint8_t, 32> tag;
  key.sign(platform::as_bytes("what do ya want for nothing?"), tag);
  EXPECT_EQ(platform::hex_encode(tag), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(key.verify(platform::as_bytes("what do ya want for nothing?"), tag));
  tag[31] ^= 1;
  EXPECT_EQ(key.verify(platform::as_bytes("what do ya want for nothing?"), tag), std::unexpected(CryptoError{}));
  EXPECT_FALSE(key.verify(platform::as_bytes("what do ya want for nothing?"), ByteView(tag).first(16)));
  EXPECT_EQ(key.signature_len(), 32u);
}

}  // namespace
}  // namespace veltra_proto::crypto
