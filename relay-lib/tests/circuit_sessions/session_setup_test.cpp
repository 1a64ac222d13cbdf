// Hop-session setup records: bindings, actions, the relay's challenge, proof bundles, the
// verification request and the signed-timestamp window.

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "platform/blake3.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/circuit/session_setup.hpp"
#include "relay_lib/circuit/verification.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/circuit_verification_generated.h"
#include "test_relay/circuit_setup.hpp"

namespace relay_lib::circuit::session_setup {
namespace {

namespace fb = korvanemesh::circuit_verification;
using crypto::AsymCrypt;

NodePath three_nodes() {
  NodePath path;
  for (int i = 0; i < 3; ++i) {
    const auto key = AsymCrypt::generate_key_pair_signing().first;
    path.push_back(Node::create(AsymCrypt::verifying_key_to_string(key.verifying_key()), "", 0, 1));
  }
  return path;
}

// The context buffer written with every scalar, zeros included.
Digest context_with_defaults(const NodePath& path, std::string_view id, std::uint64_t revision, std::uint16_t hop,
                             std::uint32_t slot) {
  flatbuffers::FlatBufferBuilder builder;
  builder.ForceDefaults(true);
  const auto owner = builder.CreateString(path[0].id);
  const auto recipient = builder.CreateString(path[hop + 1].id);
  const auto circuit = builder.CreateString(id.data(), id.size());
  std::vector<flatbuffers::Offset<flatbuffers::String>> texts;
  for (const Node& node : path) texts.push_back(builder.CreateString(node.id));
  const auto listed = builder.CreateVector(texts);
  builder.Finish(fb::CreateHopSessionContext(builder, owner, recipient, circuit, revision, hop, listed, slot));
  return platform::blake3::hash(platform::ByteView(builder.GetBufferPointer(), builder.GetSize()));
}

TEST(HopBinding, DigestsTheContextWithZeroScalarsLeftOut) {
  const NodePath path = three_nodes();
  auto zero = binding(path, "circuit", 0, 0, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->role, crypto::session::SessionRole::Hop);
  EXPECT_NE(zero->context, context_with_defaults(path, "circuit", 0, 0, 0));
  // With non-zero scalars the builder writes them all, so both forms agree.
  auto full = binding(path, "circuit", 5, 1, 9);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->context, context_with_defaults(path, "circuit", 5, 1, 9));

  // Each input changes the digest.
  EXPECT_NE(binding(path, "circuit", 6, 1, 9)->context, full->context);
  EXPECT_NE(binding(path, "circuit", 5, 1, 8)->context, full->context);
  EXPECT_NE(binding(path, "circuiu", 5, 1, 9)->context, full->context);
  EXPECT_NE(binding(path, "circuit", 5, 0, 9)->context, full->context);
}

TEST(HopBinding, Errors) {
  const NodePath path = three_nodes();
  EXPECT_EQ(to_string(binding({}, "c", 0, 0, 0).error()), "Missing session owner");
  EXPECT_EQ(to_string(binding(path, "c", 0, 2, 0).error()), "Missing session recipient");
  NodePath long_path(65'538, path[0]);
  EXPECT_EQ(to_string(binding(long_path, "c", 0, 65'536, 0).error()),
            "Session hop index exceeds protocol range");
  EXPECT_TRUE(binding(long_path, "c", 0, 65'535, 0));
}

TEST(HopSetupActionRecord, OfferAndFinishFields) {
  const RequestId request = request_ids(1).front();
  const SessionBinding bound = *binding(three_nodes(), "c", 1, 0, 0);
  auto offer = test_relay::parse_setup_action(action(PHASE_OFFER, request, bound, std::nullopt, 0));
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->phase, PHASE_OFFER);
  EXPECT_EQ(offer->request_id, request);
  EXPECT_EQ(offer->context, bound.context);
  EXPECT_FALSE(offer->establishment);
  EXPECT_EQ(offer->slot, 0u);  // written although 0

  auto finish = test_relay::parse_setup_action(action(PHASE_FINISH, request, bound, platform::ByteView(), 7));
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->phase, PHASE_FINISH);
  EXPECT_EQ(finish->establishment, Bytes{});
  EXPECT_EQ(finish->slot, 7u);
}

TEST(TokenLength, OnlyThirtyTwoBytes) {
  EXPECT_TRUE(token(Bytes(32, 1)));
  EXPECT_EQ(to_string(token(Bytes(31, 1)).error()), "Invalid session setup token length");
  EXPECT_EQ(to_string(token(Bytes(33, 1)).error()), "Invalid session setup token length");
}

class HopChallengeCheck : public ::testing::Test {
 protected:
  HopChallengeCheck()
      : owner_(AsymCrypt::generate_key_pair_signing().first), relay_(AsymCrypt::generate_key_pair_signing().first) {
    offer_.request_id = request_ids(1).front();
    offer_.context = bound_.context;
    digest_.fill(4);
    token_.fill(9);
  }
  std::expected<SetupToken, CircuitError> check(platform::ByteView response) const {
    return verify_challenge(response, owner_, relay_.verifying_key(), offer_.request_id, bound_, digest_);
  }
  Bytes answer(const test_relay::SetupAction& offer, const Digest& digest) const {
    return *test_relay::hop_challenge_response(relay_, owner_.verifying_key(), offer, token_, digest);
  }

  crypto::SigningKey owner_;
  crypto::SigningKey relay_;
  SessionBinding bound_ = *binding(three_nodes(), "c", 0, 0, 0);
  test_relay::SetupAction offer_;
  Digest digest_{};
  SetupToken token_{};
};

TEST_F(HopChallengeCheck, AcceptsTheRelaysAnswerAndRefusesEveryMismatch) {
  auto accepted = check(answer(offer_, digest_));
  ASSERT_TRUE(accepted) << to_string(accepted.error());
  EXPECT_EQ(*accepted, token_);

  test_relay::SetupAction other_request = offer_;
  other_request.request_id[0] ^= 1;
  test_relay::SetupAction other_context = offer_;
  other_context.context = binding(three_nodes(), "c", 0, 0, 0)->context;
  Digest other_digest = digest_;
  other_digest[31] ^= 1;
  for (const Bytes& response : {answer(other_request, digest_), answer(other_context, digest_), answer(offer_, other_digest)}) {
    EXPECT_EQ(to_string(check(response).error()), "Hop challenge does not match its offer");
  }

  // Signed by another relay; encrypted to another owner.
  const auto stranger = AsymCrypt::generate_key_pair_signing().first;
  EXPECT_EQ(to_string(check(*test_relay::hop_challenge_response(stranger, owner_.verifying_key(), offer_,
                                                                token_, digest_))
                          .error()),
            "Signature verification failed");
  EXPECT_FALSE(check(*test_relay::hop_challenge_response(relay_, stranger.verifying_key(), offer_, token_, digest_)));
}

TEST_F(HopChallengeCheck, ShortFieldsAndSignatures) {
  // A challenge whose block digest has 31 bytes.
  flatbuffers::FlatBufferBuilder inner;
  const auto request = inner.CreateVector(offer_.request_id.data(), 32);
  const auto context = inner.CreateVector(offer_.context.data(), 32);
  const auto challenge = inner.CreateVector(token_.data(), 32);
  const auto digest = inner.CreateVector(digest_.data(), 31);
  inner.Finish(fb::CreateHopChallenge(inner, request, context, challenge, digest));
  const Bytes challenge_bytes(inner.GetBufferPointer(), inner.GetBufferPointer() + inner.GetSize());
  auto sealed = [&](platform::ByteView signature) {
    flatbuffers::FlatBufferBuilder outer;
    const auto c = outer.CreateVector(challenge_bytes);
    const auto s = outer.CreateVector(signature.data(), signature.size());
    outer.Finish(fb::CreateSignedHopChallenge(outer, c, s));
    return *AsymCrypt::encrypt_e2e(owner_.verifying_key(), platform::ByteView(outer.GetBufferPointer(), outer.GetSize()));
  };
  const auto signature = relay_.sign(challenge_bytes);
  EXPECT_EQ(to_string(check(sealed(signature)).error()), "Hop challenge does not match its offer");
  EXPECT_EQ(to_string(check(sealed(platform::ByteView(signature.data(), 63))).error()),
            "Invalid challenge signature length");
}

TEST(ProofBundleRecord, LimitsAndDuplicates) {
  auto receipts = [](std::size_t count, std::size_t response) {
    std::vector<SetupReceipt> out;
    for (const RequestId& id : request_ids(count)) out.push_back({id, Bytes(response, 5)});
    return out;
  };
  auto six = receipts(6, MAX_RECEIPT_RESPONSE);
  auto parsed = parse_proof_bundle(test_relay::proof_bundle(Bytes{1, 2}, six));
  ASSERT_TRUE(parsed) << to_string(parsed.error());
  EXPECT_EQ(parsed->receipts, six);
  EXPECT_EQ(parsed->endpoint_proof, (Bytes{1, 2}));

  auto duplicated = receipts(2, 1);
  duplicated[1].request_id = duplicated[0].request_id;
  struct Case {
    std::vector<SetupReceipt> receipts;
    std::string text;
  };
  const Case cases[] = {
      {receipts(7, 1), "Too many hop setup receipts"},
      {receipts(1, MAX_RECEIPT_RESPONSE + 1), "Invalid hop setup receipt size"},
      {duplicated, "Duplicate hop setup receipt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_string(parse_proof_bundle(test_relay::proof_bundle(std::nullopt, c.receipts)).error()),
              c.text);

  // A request id of 31 bytes.
  flatbuffers::FlatBufferBuilder builder;
  const auto request = builder.CreateVector(Bytes(31, 1));
  const auto response = builder.CreateVector(Bytes(1, 1));
  const std::vector<flatbuffers::Offset<fb::HopSetupReceipt>> list = {fb::CreateHopSetupReceipt(builder, request, response)};
  builder.Finish(fb::CreateVerificationProofBundle(builder, 0, builder.CreateVector(list)));
  EXPECT_EQ(
      to_string(
          parse_proof_bundle(platform::ByteView(builder.GetBufferPointer(), builder.GetSize())).error()),
      "Invalid hop setup receipt size");

  // No receipts field at all; and bytes that are no bundle.
  flatbuffers::FlatBufferBuilder bare;
  bare.Finish(fb::CreateVerificationProofBundle(bare));
  auto empty = parse_proof_bundle(platform::ByteView(bare.GetBufferPointer(), bare.GetSize()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->receipts.empty());
  EXPECT_FALSE(empty->endpoint_proof);
  EXPECT_FALSE(parse_proof_bundle(Bytes{1, 2, 3}));
}

TEST(VerificationRequestRecord, RoundTripAndRefusals) {
  verification::Challenge challenge;
  challenge.fill(3);
  auto parsed = verification::parse_verification_request(
      verification::serialize_verification(verification::REQUEST_KIND, challenge, "circuit", "endpoint", PHASE_FINISH));
  ASSERT_TRUE(parsed) << to_string(parsed.error());
  EXPECT_EQ(parsed->challenge, challenge);
  EXPECT_EQ(parsed->circuit_id, "circuit");
  EXPECT_EQ(parsed->endpoint, "endpoint");
  EXPECT_EQ(parsed->setup_phase, PHASE_FINISH);

  auto short_challenge = [] {
    flatbuffers::FlatBufferBuilder builder;
    const auto c = builder.CreateVector(Bytes(31, 0));
    const auto id = builder.CreateString("c");
    const auto e = builder.CreateString("e");
    builder.Finish(fb::CreateCircuitVerification(builder, 1, c, id, e));
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  };
  struct Case {
    Bytes payload;
    std::string text;
  };
  const Case cases[] = {
      {verification::serialize_verification(2, challenge, "c", "e", 0), "Circuit verification payload is not a request"},
      {verification::serialize_verification(0, challenge, "c", "e", 0), "Circuit verification payload is not a request"},
      {short_challenge(), "Circuit verification challenge must be 32 bytes"},
      {verification::serialize_verification(1, challenge, "", "e", 0), "Circuit verification request has empty identity fields"},
      {verification::serialize_verification(1, challenge, "c", "", 0), "Circuit verification request has empty identity fields"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_string(verification::parse_verification_request(c.payload).error()), c.text);
  auto garbage = verification::parse_verification_request(Bytes{1, 2, 3});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(to_string(garbage.error()).starts_with("Invalid circuit verification request: "))
      << to_string(garbage.error());
}

TEST(SignedTimestampWindow, EdgesOfTheWindow) {
  using namespace std::chrono_literals;
  using session_offer_guard::signed_timestamp_deadline;
  const platform::Instant now(std::chrono::seconds(100));
  const platform::SystemTime wall(std::chrono::seconds(1'700'000'000));
  const std::int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  const std::int64_t nine = std::chrono::nanoseconds(9s).count();
  const std::string stale = "Signed packet timestamp is stale or too far in the future";

  EXPECT_EQ(to_string(signed_timestamp_deadline(wall_ns - nine, now, wall).error()),
            stale);  // exactly 9 s old
  EXPECT_EQ(signed_timestamp_deadline(wall_ns - nine + 1, now, wall), now + 1ns);
  EXPECT_EQ(signed_timestamp_deadline(wall_ns + nine, now, wall), now + 18s);  // exactly 9 s ahead
  EXPECT_EQ(to_string(signed_timestamp_deadline(wall_ns + nine + 1, now, wall).error()), stale);
  EXPECT_EQ(to_string(signed_timestamp_deadline(wall_ns,
                                                platform::Instant(platform::Instant::duration::max()), wall)
                          .error()),
            "Signed monotonic expiry overflow");
  EXPECT_EQ(to_string(signed_timestamp_deadline(wall_ns, now, platform::SystemTime(-1s)).error()),
            "Signed timestamp clock is unavailable");

  EXPECT_FALSE(session_offer_guard::signed_timestamp_is_fresh(wall_ns - nine, wall));
  EXPECT_TRUE(session_offer_guard::signed_timestamp_is_fresh(wall_ns + nine, wall));
}

}  // namespace
}  // namespace relay_lib::circuit::session_setup
