#include <gtest/gtest.h>

#include "relay_lib/crypto/asym_crypt.hpp"
#include "vector_file.hpp"

namespace relay_lib::crypto {
namespace {

using test::read_vectors;

TEST(EndToEnd, OpensPayloadsSealedByIndependentCode) {
  for (const auto& v : read_vectors("e2e_payloads.txt")) {
    SCOPED_TRACE(v.text("KIND_TEXT"));
    const SigningKey recipient = SigningKey::from_bytes(v.array<32>("RECIPIENT_SEED"));
    const auto payload = v.bytes("PAYLOAD");
    auto opened = AsymCrypt::decrypt_e2e(recipient, payload);
    ASSERT_TRUE(opened) << to_string(opened.error());
    EXPECT_EQ(*opened, v.bytes("PLAINTEXT"));

    // The key schedule on its own: the sender side of the agreement gives the same key.
    const AesKey expected(v.array<32>("AES_KEY"));
    if (v.has("EPHEMERAL_SECRET")) {
      const X25519SecretKey ephemeral(v.array<32>("EPHEMERAL_SECRET"));
      EXPECT_TRUE(AsymCrypt::derive_aes_key(ephemeral, AsymCrypt::ed_pub_to_x25519(recipient.verifying_key())) ==
                  expected);
    } else {
      const SigningKey sender = SigningKey::from_bytes(v.array<32>("SENDER_SEED"));
      EXPECT_TRUE(AsymCrypt::derive_aes_key(AsymCrypt::ed_priv_to_x25519(sender),
                                            AsymCrypt::ed_pub_to_x25519(recipient.verifying_key())) == expected);
      EXPECT_EQ(*AsymCrypt::decrypt_with_aes(expected, payload), v.bytes("PLAINTEXT"));
    }
  }
}

TEST(EndToEnd, RoundTripsAndNeverRepeats) {
  const auto [recipient, recipient_public] = AsymCrypt::generate_key_pair_signing();
  for (std::size_t size : {0u, 1u, 16u, 1500u, 49152u}) {
    const std::vector<std::uint8_t> plaintext(size, 0x5a);
    auto first = AsymCrypt::encrypt_e2e(recipient_public, plaintext);
    auto second = AsymCrypt::encrypt_e2e(recipient_public, plaintext);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), size + E2E_OVERHEAD);
    EXPECT_NE(*first, *second);  // fresh ephemeral key and nonce
    EXPECT_EQ(*AsymCrypt::decrypt_e2e(recipient, *first), plaintext);
  }
}

TEST(EndToEnd, RefusesShortAndAlteredPayloads) {
  const auto [recipient, recipient_public] = AsymCrypt::generate_key_pair_signing();
  const auto payload = *AsymCrypt::encrypt_e2e(recipient_public, platform::as_bytes("secret"));
  for (std::size_t length : {0u, 31u, 32u, 43u}) {
    EXPECT_EQ(to_string(AsymCrypt::decrypt_e2e(recipient, platform::ByteView(payload).first(length)).error()),
              "Payload too short");
  }
  for (std::size_t length : {44u, 59u}) {
    EXPECT_TRUE(
        to_string(AsymCrypt::decrypt_e2e(recipient, platform::ByteView(payload).first(length)).error())
            .starts_with("Decrypt: "));
  }
  // Every byte matters, the sender key included (it changes the derived key).
  for (std::size_t i = 0; i < payload.size(); ++i) {
    auto altered = payload;
    altered[i] ^= 0x01;
    auto opened = AsymCrypt::decrypt_e2e(recipient, altered);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_TRUE(to_string(opened.error()).starts_with("Decrypt: ")) << to_string(opened.error());
  }
  const auto other = AsymCrypt::generate_key_pair_signing().first;
  EXPECT_FALSE(AsymCrypt::decrypt_e2e(other, payload));
}

TEST(EndToEnd, CheckedDerivationRefusesLowOrderPeers) {
  const X25519SecretKey secret = AsymCrypt::ed_priv_to_x25519(AsymCrypt::generate_key_pair_signing().first);
  const X25519PublicKey low_order{};  // u = 0
  EXPECT_EQ(AsymCrypt::derive_aes_key_checked(secret, low_order).error().kind(),
            PreparedCipherError::Kind::NonContributoryKey);
  // The unchecked form derives from the zero agreement all the same.
  const AesKey unchecked = AsymCrypt::derive_aes_key(secret, low_order);
  EXPECT_FALSE(primitives::is_all_zero(unchecked.expose()));
}

// A small-order key makes the agreement all zeros, so the derived key is public: the
// one-shot forms refuse it as the prepared ciphers do, on both sides.
TEST(EndToEnd, RefusesSmallOrderKeys) {
  const std::string refused = "Encryption key exchange is noncontributory";
  std::vector<X25519PublicKey> small_order_senders;
  for (const auto& v : read_vectors("ed25519_weak_keys.txt")) {
    if (!v.text("CASE_TEXT").starts_with("order ")) continue;  // orders 1, 2, 4 and 8
    auto key = VerifyingKey::from_bytes(v.array<32>("KEY"));
    ASSERT_TRUE(key) << v.text("KEY");
    auto sealed = AsymCrypt::encrypt_e2e(*key, platform::as_bytes("secret"));
    ASSERT_FALSE(sealed) << v.text("CASE_TEXT") << " " << v.text("KEY");
    EXPECT_EQ(to_string(sealed.error()), refused);
    small_order_senders.push_back(AsymCrypt::ed_pub_to_x25519(*key));
  }
  ASSERT_GE(small_order_senders.size(), 4u);

  // A payload sealed under the zero agreement opened for anyone before.
  const auto [recipient, recipient_public] = AsymCrypt::generate_key_pair_signing();
  for (const X25519PublicKey& sender : small_order_senders) {
    const AesKey zero_agreement_key = AsymCrypt::derive_aes_key(AsymCrypt::ed_priv_to_x25519(recipient), sender);
    const auto forged = AsymCrypt::encrypt_with_aes(zero_agreement_key, sender, platform::as_bytes("forged"));
    ASSERT_TRUE(forged);
    auto opened = AsymCrypt::decrypt_e2e(recipient, *forged);
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()), refused);
  }
}

}  // namespace
}  // namespace relay_lib::crypto
