// The host's bearer proof and the body receipt against vectors written by independent code,
// and the lifetime limit of the proof's clock.

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

#include "maker_service/bearer_proof.hpp"
#include "mesh/host_reporting/proof.hpp"
#include "mesh/host_reporting/reporter.hpp"
#include "platform/base64.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::mesh::host_reporting {
namespace {

// Checks the host's proof encoder and receipt hash against fixed tokens, then checks the encoder's
// time limit and the service's view of its tokens. This key comes from a fixed seed and signs in
// all the tests, so the identity and signatures can be compared with constants. The golden table
// feeds the first test row by row, and the second test takes its receipt and token id from the
// third row. The last test goes through a reporter instead, which picks its own token ids, and
// passes the results to the service's checker.
relay_lib::crypto::SigningKey golden_key() {
  std::array<std::uint8_t, 32> seed{};
  // Fills the seed with the bytes 1 to 32. The golden identity and signatures depend on exactly
  // this seed, so changing it invalidates the whole table.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  return relay_lib::crypto::SigningKey::from_bytes(seed);
}

// Written by tools/golden/host_proof.py: Python's json module and python3-cryptography's
// Ed25519 from the token's definition (RFC 7519, RFC 8037), receipts from hashlib.
constexpr std::string_view GOLDEN_IDENTITY = "ebVWLo_mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ";
// One token with the inputs that produce it.
struct GoldenProof {
  std::string_view audience;
  std::string_view scope;
  // Does not go into the token itself; only its hash does, as the receipt.
  std::string_view body;
  std::uint64_t issued_at;
  std::string_view token_id;
  std::string_view receipt;
  std::string_view proof;
};
// The third row is an edge case twice over: an empty body, and an issue time of 2^64 - 61, whose
// expiry 60 seconds later is exactly 2^64 - 1. The limit test reads this row by index, so it has
// to stay third.
constexpr GoldenProof GOLDEN_PROOFS[] = {
    {"https://service.vantorel.example", "home:metadata", R"({"display_name":"Home","approved_clients":[]})", 1700000000u,
     "0f8fad5b-d9cb-469f-a165-70867728950e", "9642b1c9d0c63c6086d225329f407ca24bb8069659c5e650fa398b7354c8b2e0",
     "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJlYlZXTG9fbVZQbEFlTEVTNkttTHA1QWZoVHJtbGI3WDRPT1JDNjBFbG1RIiwic3ViIjoiZWJWV0xvX21WUGxBZUxFUzZLbUxwNUFm"
     "aFRybWxiN1g0T09SQzYwRWxtUSIsImF1ZCI6Imh0dHBzOi8vc2VydmljZS52YW50b3JlbC5leGFtcGxlIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAi"
     "OjE3MDAwMDAwNjAsImp0aSI6IjBmOGZhZDViLWQ5Y2ItNDY5Zi1hMTY1LTcwODY3NzI4OTUwZSIsInNjb3BlIjoiaG9tZTptZXRhZGF0YSIsInJl"
     "Y2VpcHRfc2hhMjU2IjoiOTY0MmIxYzlkMGM2M2M2MDg2ZDIyNTMyOWY0MDdjYTI0YmI4MDY5NjU5YzVlNjUwZmEzOThiNzM1NGM4YjJlMCJ9."
     "0pIcM_c7afcuZmZWPHuXkXAJeVLSBuVLRrVOAAQFXCJKV4KkAJ36HQGCvNqbNiUvlUmJEf9KPoPOzlEm0PTVCQ"},
    {"https://localhost:8443", "home:device-pairing",
     R"({"operation_id":"00112233445566778899aabbccddeeff","expires_at":1700000300})", 1700000000u,
     "7c9e6679-7425-40de-944b-e07fc1f90ae7", "982f044344cf1cf8e29015ba6265affc44e3aaf7428d8e97f533b27ae04c8494",
     "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJlYlZXTG9fbVZQbEFlTEVTNkttTHA1QWZoVHJtbGI3WDRPT1JDNjBFbG1RIiwic3ViIjoiZWJWV0xvX21WUGxBZUxFUzZLbUxwNUFm"
     "aFRybWxiN1g0T09SQzYwRWxtUSIsImF1ZCI6Imh0dHBzOi8vbG9jYWxob3N0Ojg0NDMiLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDAwMDA2"
     "MCwianRpIjoiN2M5ZTY2NzktNzQyNS00MGRlLTk0NGItZTA3ZmMxZjkwYWU3Iiwic2NvcGUiOiJob21lOmRldmljZS1wYWlyaW5nIiwicmVjZWlw"
     "dF9zaGEyNTYiOiI5ODJmMDQ0MzQ0Y2YxY2Y4ZTI5MDE1YmE2MjY1YWZmYzQ0ZTNhYWY3NDI4ZDhlOTdmNTMzYjI3YWUwNGM4NDk0In0."
     "sItIHb519egny8eaK_9ZImFiKUNeNj6d9jGjn1cXXSkUW2TyNTjznZutXT5yafllFiKq5FFXGQx-Bh8IcfoZCw"},
    {"https://service.vantorel.example", "home:metadata", "", 18446744073709551555u,
     "16fd2706-8baf-433b-82eb-8c7fada847da", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJlYlZXTG9fbVZQbEFlTEVTNkttTHA1QWZoVHJtbGI3WDRPT1JDNjBFbG1RIiwic3ViIjoiZWJWV0xvX21WUGxBZUxFUzZLbUxwNUFm"
     "aFRybWxiN1g0T09SQzYwRWxtUSIsImF1ZCI6Imh0dHBzOi8vc2VydmljZS52YW50b3JlbC5leGFtcGxlIiwiaWF0IjoxODQ0Njc0NDA3MzcwOTU1"
     "MTU1NSwiZXhwIjoxODQ0Njc0NDA3MzcwOTU1MTYxNSwianRpIjoiMTZmZDI3MDYtOGJhZi00MzNiLTgyZWItOGM3ZmFkYTg0N2RhIiwic2NvcGUi"
     "OiJob21lOm1ldGFkYXRhIiwicmVjZWlwdF9zaGEyNTYiOiJlM2IwYzQ0Mjk4ZmMxYzE0OWFmYmY0Yzg5OTZmYjkyNDI3YWU0MWU0NjQ5YjkzNGNh"
     "NDk1OTkxYjc4NTJiODU1In0."
     "q-RZL2wfMg9FGuJ5uN521y4usHIfTZwYAUgfkmD2FAV6QaFqgzouz1FwO4lZG1059mUNT72yEi1lQU4tfnFzAQ"},
};

TEST(HostProof, MatchesIndependentlyWrittenTokensAndReceipts) {
  const auto key = golden_key();
  const std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  // Stops the test early, because with a different identity every token below would differ too and
  // hide the cause.
  ASSERT_EQ(identity, GOLDEN_IDENTITY);
  for (const GoldenProof& golden : GOLDEN_PROOFS) {
    EXPECT_EQ(sha256_hex(platform::as_bytes(golden.body)), golden.receipt);
    ProofClaims claims;
    claims.identity = identity;
    claims.audience = golden.audience;
    claims.scope = golden.scope;
    claims.receipt = golden.receipt;
    claims.issued_at = golden.issued_at;
    claims.token_id = golden.token_id;
    const auto proof = encode_proof(key, claims);
    ASSERT_TRUE(proof) << to_string(proof.error());
    // The whole token can be compared as text because Ed25519 signatures are deterministic: the
    // same key and message give the same signature. This also pins the order of the claims, since
    // reordering them changes the encoded text.
    EXPECT_EQ(*proof, golden.proof) << golden.scope;
  }
}

// An expiry that no longer fits in 64 bits must be an error and must not wrap round to a small
// number.
TEST(HostProof, TheLastIssueTimeWhoseExpiryFitsIsTheLimit) {
  const auto key = golden_key();
  ProofClaims claims;
  claims.identity = GOLDEN_IDENTITY;
  claims.audience = "https://service.vantorel.example";
  claims.scope = SCOPE_METADATA;
  claims.receipt = GOLDEN_PROOFS[2].receipt;
  claims.token_id = GOLDEN_PROOFS[2].token_id;
  claims.issued_at = 18'446'744'073'709'551'555u;  // exp = 2^64 - 1
  EXPECT_TRUE(encode_proof(key, claims));
  // Now 2^64 - 60, so adding the 60 seconds of lifetime would give 2^64, one more than the type
  // can hold.
  claims.issued_at += 1;
  const auto refused = encode_proof(key, claims);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "service state error: system clock is invalid");
}

// The same scope, receipt and second go in twice, so any difference has to come from what the
// reporter adds itself.
TEST(HostProof, TwoProofsOfOneSecondDifferOnlyInTokenIdAndSignature) {
  // The client is null because building a proof sends nothing; only the key and the base address
  // are needed.
  const auto reporter = HostReporter::with_client(
      config::VantorelHostConfig{*platform::uuid::parse("6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"), "Home"}, golden_key(),
      nullptr, std::make_shared<const std::string>("https://service.vantorel.example"), nullptr, nullptr);
  const std::string receipt = sha256_hex(platform::as_bytes("{}"));
  const auto first = reporter.build_proof(SCOPE_METADATA, receipt, 1'700'000'000);
  const auto second = reporter.build_proof(SCOPE_METADATA, receipt, 1'700'000'000);
  ASSERT_TRUE(first && second);
  ASSERT_NE(*first, *second);
  // Cuts out the part between the first and the last dot, which holds the claims, and decodes it.
  // The ordered JSON type keeps the members in the order in which the token has them.
  auto claims_of = [](const std::string& proof) {
    const std::size_t begin = proof.find('.') + 1;
    const auto bytes =
        platform::base64_decode(std::string_view(proof).substr(begin, proof.rfind('.') - begin), platform::Base64Alphabet::UrlSafe);
    return nlohmann::ordered_json::parse(bytes->begin(), bytes->end());
  };
  auto a = claims_of(*first);
  auto b = claims_of(*second);
  EXPECT_NE(a["jti"], b["jti"]);
  a.erase("jti");
  b.erase("jti");
  // With the token ids removed, the dumps must match as text, so the order of the claims is
  // compared along with their values.
  EXPECT_EQ(a.dump(), b.dump());
  EXPECT_EQ(first->substr(0, first->find('.')), second->substr(0, second->find('.')));
  // The service's own check accepts both, once each.
  maker_service::ProofChecker checker;
  maker_service::ProofExpectation expectation;
  expectation.identity = reporter.identity_text();
  expectation.audience = "https://service.vantorel.example";
  expectation.scope = SCOPE_METADATA;
  // Has to be the text whose hash went into the receipt above.
  expectation.body = "{}";
  // The proofs were issued at 1'700'000'000 and last 60 seconds, so this is the last second in
  // which they are valid.
  expectation.now = 1'700'000'059;
  EXPECT_EQ(checker.check(bearer(*first), expectation), maker_service::ProofVerdict::Accepted);
  EXPECT_EQ(checker.check(bearer(*second), expectation), maker_service::ProofVerdict::Accepted);
  EXPECT_EQ(checker.check(bearer(*first), expectation), maker_service::ProofVerdict::Replayed);
  expectation.now = 1'700'000'060;
  // At 60 seconds the lifetime is over, so the expiry second itself no longer counts as valid. The
  // token has also been used before, yet the verdict is Expired, so the checker has to look at the
  // time before it looks for a replay.
  EXPECT_EQ(checker.check(bearer(*first), expectation), maker_service::ProofVerdict::Expired);
}

}  // namespace
}  // namespace mesh_vpn::mesh::host_reporting
