#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay_lib/crypto/primitives.hpp"
#include "vector_file.hpp"

namespace relay_lib::crypto::primitives {
namespace {

using test::read_vectors;

TEST(X25519, MatchesRfc7748Vectors) {
  for (const auto& v : read_vectors("x25519_rfc7748.txt")) {
    const SharedSecret out = x25519(X25519SecretKey(v.array<32>("SCALAR")), v.array<32>("U"));
    EXPECT_TRUE(out == SharedSecret(v.array<32>("OUTPUT")));
  }
}

TEST(X25519, LowOrderPeerGivesZerosAndBasePointGivesThePublicKey) {
  X25519SecretKey secret;
  secret.expose_mut()[0] = 0x77;
  EXPECT_TRUE(is_all_zero(x25519(secret, X25519PublicKey{}).expose()));
  X25519PublicKey one{};
  one[0] = 1;  // u = 1 has order 4
  EXPECT_TRUE(is_all_zero(x25519(secret, one).expose()));
  X25519PublicKey base{};
  base[0] = 9;
  const SharedSecret via_base = x25519(secret, base);
  EXPECT_TRUE(std::equal(via_base.expose().begin(), via_base.expose().end(), x25519_public_key(secret).begin()));
}

TEST(Hkdf, MatchesRfc5869Vectors) {
  for (const auto& v : read_vectors("hkdf_rfc5869.txt")) {
    const auto expected = v.bytes("OKM");
    std::vector<std::uint8_t> out(expected.size());
    hkdf_sha256(v.bytes("SALT"), v.bytes("IKM"), v.bytes("INFO"), out);
    EXPECT_EQ(out, expected);
  }
}

TEST(AesGcm, MatchesNistVectorsBothWays) {
  int valid = 0;
  int invalid = 0;
  for (const auto& v : read_vectors("aes_gcm_nist.txt")) {
    const AesGcmKey key(AesKey(v.array<32>("KEY")));
    const auto nonce = v.array<12>("NONCE");
    const auto tag = v.array<16>("TAG");
    const auto ciphertext = v.bytes("CIPHERTEXT");
    std::vector<std::uint8_t> opened(ciphertext.size(), 0xee);
    auto result = key.open(nonce, ciphertext, tag, opened);
    if (v.number("VALID") == 1) {
      ++valid;
      ASSERT_TRUE(result);
      EXPECT_EQ(opened, v.bytes("PLAINTEXT"));
      std::vector<std::uint8_t> data = v.bytes("PLAINTEXT");
      GcmTag sealed_tag;
      ASSERT_TRUE(key.seal_in_place(nonce, data, sealed_tag));
      EXPECT_EQ(data, ciphertext);
      EXPECT_EQ(sealed_tag, tag);
    } else {
      ++invalid;
      EXPECT_EQ(result.error(), GcmError::AuthenticationFailed);
      EXPECT_TRUE(is_all_zero(opened)) << "unauthenticated plaintext must not remain";
    }
  }
  EXPECT_GT(valid, 10);
  EXPECT_GT(invalid, 5);
}

TEST(AesGcm, OneKeyServesManyThreadsAndBothDirections) {
  AesKey raw;
  raw.expose_mut()[3] = 3;
  const AesGcmKey key(raw);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        GcmNonce nonce{};
        nonce[0] = static_cast<std::uint8_t>(t);
        nonce[1] = static_cast<std::uint8_t>(i);
        std::vector<std::uint8_t> data(100 + i, static_cast<std::uint8_t>(i));
        const auto plain = data;
        GcmTag tag;
        if (!key.seal_in_place(nonce, data, tag)) ++failures;
        std::vector<std::uint8_t> opened(data.size());
        if (!key.open(nonce, data, tag, opened) || opened != plain) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace relay_lib::crypto::primitives
