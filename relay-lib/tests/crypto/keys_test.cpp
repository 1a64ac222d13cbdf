#include <gtest/gtest.h>

#include <string>

#include "platform/hex.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/base64_utils.hpp"
#include "vector_file.hpp"

namespace relay_lib::crypto {
namespace {

using test::read_vectors;

PublicKeyBytes key_bytes(std::string_view hex) {
  auto decoded = platform::hex_decode(hex);
  PublicKeyBytes out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

// The Ed25519 base point B, encoded.
constexpr std::string_view BASE_POINT = "5866666666666666666666666666666666666666666666666666666666666666";

// R = B, S = 1: valid under any message for a key A of small order, since [S]B = R + [k]A
// holds whenever [k]A is the neutral element.
Signature base_point_signature() {
  Signature signature{};
  auto r = key_bytes(BASE_POINT);
  std::copy(r.begin(), r.end(), signature.begin());
  signature[32] = 1;
  return signature;
}

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& v : read_vectors("ed25519_sign_input.txt")) {
    SCOPED_TRACE("sign.input line " + v.text("LINE"));
    const SigningKey key = SigningKey::from_bytes(v.array<32>("SEED"));
    EXPECT_EQ(key.verifying_key().as_bytes(), v.array<32>("PUBLIC"));
    const auto message = v.bytes("MESSAGE");
    const Signature signature = AsymCrypt::sign_message(key, message);
    EXPECT_EQ(signature, v.array<64>("SIGNATURE"));
    EXPECT_TRUE(AsymCrypt::verify_signature(key.verifying_key(), signature, message));

    Signature flipped = signature;
    flipped[5] ^= 1;
    EXPECT_EQ(to_string(key.verifying_key().verify(message, flipped).error()),
              "Signature verification failed");
    auto other_message = message;
    other_message.push_back(0);
    EXPECT_FALSE(key.verifying_key().verify(other_message, signature));
  }
}

TEST(Ed25519, VerificationIsTheNonStrictCheck) {
  struct Case {
    const char* name;
    std::string_view key_hex;
  };
  // Keys that name the neutral element: canonical, with y = p + 1 (non-canonical), and with
  // x = 0 but the sign bit set. All are accepted and all accept the small-order signature.
  const Case cases[] = {
      {"neutral element", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"non-canonical y", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"x = 0 with sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = VerifyingKey::from_bytes(key_bytes(c.key_hex));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->verify(platform::as_bytes("any message"), base_point_signature()));
    EXPECT_EQ(key->point_y(), key_bytes("0100000000000000000000000000000000000000000000000000000000000000"));
    // The neutral element has no Montgomery u (1 - y = 0); it maps to the low-order u = 0.
    EXPECT_EQ(AsymCrypt::ed_pub_to_x25519(*key), X25519PublicKey{});
  }
}

// A key exists for exactly the encodings that name a curve point, canonical or not, of
// any order; its y and its X25519 form are those the independent code computed.
TEST(Ed25519, KeyExistsForEveryEncodingThatDecompresses) {
  int valid = 0;
  for (const auto& v : read_vectors("ed25519_points.txt")) {
    const auto encoding = v.array<32>("ENCODING");
    SCOPED_TRACE(platform::hex_encode(encoding));
    auto key = VerifyingKey::from_bytes(encoding);
    ASSERT_EQ(key.has_value(), v.number("VALID") == 1);
    if (!key) continue;
    ++valid;
    EXPECT_EQ(key->as_bytes(), encoding) << "kept as given";
    EXPECT_EQ(key->point_y(), v.array<32>("Y"));
    EXPECT_EQ(AsymCrypt::ed_pub_to_x25519(*key), v.array<32>("X_PUBLIC"));
  }
  EXPECT_GT(valid, 100);
}

// Verification is RFC 8032's cofactorless check: weak keys are kept, and a signature is
// valid exactly when [S]B = R + [k]A with R compared byte for byte.
TEST(Ed25519, WeakKeysVerifyAsTheCofactorlessCheckSays) {
  for (const auto& v : read_vectors("ed25519_weak_keys.txt")) {
    SCOPED_TRACE(v.text("CASE_TEXT"));
    auto key = VerifyingKey::from_bytes(v.array<32>("KEY"));
    ASSERT_TRUE(key) << to_string(key.error());
    EXPECT_EQ(key->verify(v.bytes("MESSAGE"), v.bytes("SIGNATURE")).has_value(), v.number("VALID") == 1);
  }
}

TEST(Ed25519, RefusesNonCanonicalScalarAndWrongLengths) {
  const SigningKey key = AsymCrypt::generate_key_pair_signing().first;
  const auto message = platform::as_bytes("m");
  Signature signature = key.sign(message);
  ASSERT_TRUE(key.verifying_key().verify(message, signature));

  // S + L is the same scalar modulo L but not canonical: refused.
  const auto group_order = key_bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + group_order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(key.verifying_key().verify(message, signature));

  const Signature good = key.sign(message);
  EXPECT_FALSE(key.verifying_key().verify(message, platform::ByteView(good).first(63)));
  EXPECT_EQ(to_string(VerifyingKey::from_slice(platform::ByteView(good).first(31)).error()),
            "Invalid Ed25519 public key");
}

TEST(Ed25519, RefusesEncodingsOfNoCurvePoint) {
  // y = 2 gives x^2 = 3 / (4d + 1), which is not a square modulo p.
  auto key = VerifyingKey::from_bytes(key_bytes("0200000000000000000000000000000000000000000000000000000000000000"));
  EXPECT_EQ(to_string(key.error()), "Invalid Ed25519 public key");
  EXPECT_EQ(
      to_string(AsymCrypt::verifying_key_from_string("AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").error()),
      "Invalid Ed25519 public key");
}

TEST(Ed25519, GeneratedKeysDiffer) {
  auto [first, first_public] = AsymCrypt::generate_key_pair_signing();
  auto [second, second_public] = AsymCrypt::generate_key_pair_signing();
  EXPECT_FALSE(first_public == second_public);
  EXPECT_TRUE(first.verifying_key() == first_public);
}

// A key whose text uses "-" or "_", so that its standard-alphabet form differs.
SigningKey key_with_url_safe_text() {
  for (std::uint8_t first = 0;; ++first) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = first;
    SigningKey key = SigningKey::from_bytes(seed);
    const std::string text = AsymCrypt::verifying_key_to_string(key.verifying_key());
    if (text.find_first_of("-_") != std::string::npos) return key;
  }
}

TEST(KeyText, ParsesTheTolerantFormsAndRefusesTheRest) {
  const SigningKey key = key_with_url_safe_text();
  const std::string text = AsymCrypt::verifying_key_to_string(key.verifying_key());
  ASSERT_EQ(text.size(), KEY_TEXT_LEN);
  ASSERT_EQ(text.find('='), std::string::npos);

  std::string standard = text;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string mixed = standard;  // one URL-safe and one standard character fail both
  mixed[standard.find_first_of("+/") == 0 ? 1 : 0] = '-';
  std::string last_bits = standard;
  last_bits.back() = 'B';  // 43 characters carry 258 bits: the low 2 bits must be zero

  struct Case {
    std::string input;
    const char* error;  // nullptr: parses to the key
  };
  const Case cases[] = {
      {text, nullptr},
      {text + "\n", nullptr},
      {"  " + text + " \t", nullptr},
      {text + "=", nullptr},
      {text + "===", nullptr},
      {"\u00a0" + text + "\u3000", nullptr},  // Unicode white space
      {"\xc0\xa0" + text, "base64 text has an invalid length"},  // an overlong space is kept, and counted
      {standard, nullptr},
      {mixed, "base64 text has a character outside its alphabet"},
      {"", "Invalid key length"},
      {" \n== ", "Invalid key length"},
      {text + "A", "Invalid key length"},  // 44 characters: 33 bytes
      {text.substr(0, 40), "Invalid key length"},  // 30 bytes
      {last_bits, "base64 text has non-zero trailing bits"},
      {standard.substr(0, 20) + " " + standard.substr(20), "base64 text has a character outside its alphabet"},
      {"=" + standard, "base64 text must not be padded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = AsymCrypt::verifying_key_from_string(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << to_string(parsed.error());
      EXPECT_TRUE(*parsed == key.verifying_key());
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(to_string(parsed.error()), c.error);
    }
  }
}

TEST(KeyText, PublicKeyFromBase64ChecksLengthOnlyWhenStrict) {
  const std::string thirty_one = base64_utils::bytes_to_base64(std::vector<std::uint8_t>(31, 0xab));
  const std::string thirty_three = base64_utils::bytes_to_base64(std::vector<std::uint8_t>(33, 0xab));
  EXPECT_EQ(AsymCrypt::public_key_from_base64(thirty_one, false)->size(), 31u);
  EXPECT_EQ(AsymCrypt::public_key_from_base64(thirty_three, false)->size(), 33u);
  EXPECT_EQ(to_string(AsymCrypt::public_key_from_base64(thirty_one, true).error()),
            "Invalid encryption key length");
  EXPECT_EQ(to_string(AsymCrypt::public_key_from_base64(thirty_three, true).error()),
            "Invalid encryption key length");
  // No point check: y = 2 is no curve point but is returned as bytes.
  EXPECT_EQ(AsymCrypt::public_key_from_base64("AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true)->at(0), 2);
  EXPECT_FALSE(AsymCrypt::public_key_from_base64("a", false));
}

TEST(Conversion, MatchesLibsodium) {
  for (const auto& v : read_vectors("ed_to_x25519.txt")) {
    const SigningKey key = SigningKey::from_bytes(v.array<32>("SEED"));
    ASSERT_EQ(key.verifying_key().as_bytes(), v.array<32>("ED_PUBLIC"));
    EXPECT_EQ(AsymCrypt::ed_priv_to_x25519(key).expose()[0], v.bytes("X_SECRET")[0]);
    EXPECT_TRUE(AsymCrypt::ed_priv_to_x25519(key) == X25519SecretKey(v.array<32>("X_SECRET")));
    EXPECT_EQ(AsymCrypt::ed_pub_to_x25519(key.verifying_key()), v.array<32>("X_PUBLIC"));
  }
}

}  // namespace
}  // namespace relay_lib::crypto
