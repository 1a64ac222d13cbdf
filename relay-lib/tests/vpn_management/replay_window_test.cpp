/*
 * Drives RequestReplayWindow through the life of an epoch. An opening request, with no nonce and
 * sequence 0, yields a boot nonce; later requests carry that nonce and a rising sequence. Each
 * accepted request stays Busy until record_response stores its answer, after which the same
 * request gets the stored bytes back. The fixture signs the requests and unwraps the decisions,
 * and a counting nonce source makes the nonces predictable. The last tests cover the sender limit,
 * a restart and the rule for drawing a nonce.
 */
#include "relay_lib/vpn_management/replay_window.hpp"

#include <gtest/gtest.h>

#include "management_fixtures.hpp"

namespace relay_lib::vpn_management {
namespace {

using namespace testing;
using Kind = ManagementErrorKind;

// Nonces 0x01.., 0x02.., ... in order, so tests can name them.
RequestReplayWindow::NonceSource counting_nonces() {
  // The counter sits behind a shared pointer because the lambda cannot change its own captured
  // values, and so that copies of the source go on counting together. It is raised before use, so
  // the first nonce is bytes32(1).
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](const std::optional<Bytes32>& previous) {
    return manifest::fresh_boot_nonce_from(bytes32(++*next), previous);
  };
}

class ReplayWindowTest : public ::testing::Test {
 protected:
  SignedManagementRequest sign(const ManagementBody& body, const crypto::SigningKey& sender) const {
    auto request = manifest::sign_management_request(body, sender);
    EXPECT_TRUE(request.has_value()) << to_string(request.error());
    return *request;
  }

  // A request from the administrator's transport key.
  SignedManagementRequest opening(Bytes32 request_id = bytes32(0x11), const crypto::SigningKey* sender = nullptr) const {
    // A null sender means the administrator. The identity in the body is then set from the same
    // key that signs, so the two agree for any sender.
    const crypto::SigningKey& key = sender ? *sender : parties.admin_transport;
    ManagementBody body = parties.message(InfoRequest{}, std::nullopt, 0, request_id);
    body.transport_identity = *TransportIdentity::from_bytes(key.verifying_key().as_bytes());
    return sign(body, key);
  }
  // Leaves the request id at the fixture's default. Two calls with the same nonce and sequence
  // therefore differ only in their payload.
  SignedManagementRequest sequenced(std::optional<Bytes32> nonce, std::uint64_t sequence,
                                    ManagementPayload payload = InfoRequest{}) const {
    return sign(parties.message(std::move(payload), nonce, sequence), parties.admin_transport);
  }

  // Unwraps an accepted decision into its nonce. A wrong outcome is recorded as a failure and an
  // empty nonce is returned, since a function that returns a value cannot use the ASSERT macros.
  static Bytes32 accepted(const std::expected<ReplayDecision, ManagementError>& decision) {
    EXPECT_TRUE(decision.has_value() && std::holds_alternative<ReplayAccepted>(*decision));
    return decision && std::holds_alternative<ReplayAccepted>(*decision) ? std::get<ReplayAccepted>(*decision).boot_nonce
                                                                          : Bytes32{};
  }
  // Does the same for a repeated request and gives back the stored answer, or an empty one after a
  // failure.
  static std::vector<std::uint8_t> repeated(const std::expected<ReplayDecision, ManagementError>& decision) {
    EXPECT_TRUE(decision.has_value() && std::holds_alternative<ReplayRepeat>(*decision));
    return decision && std::holds_alternative<ReplayRepeat>(*decision) ? std::get<ReplayRepeat>(*decision).response
                                                                        : std::vector<std::uint8_t>{};
  }

  // GoogleTest builds a new fixture for each test, so every TEST_F begins with an empty window and
  // its nonce count at the start.
  Parties parties;
  RequestReplayWindow window{counting_nonces()};
};

TEST_F(ReplayWindowTest, OpeningRequestIsAnsweredOnce) {
  const auto open = opening();
  const Bytes32 nonce = accepted(window.accept(open));
  EXPECT_EQ(nonce, bytes32(1));
  // The nonce is looked up by transport identity, as each sender has an epoch of its own.
  EXPECT_EQ(window.current_nonce(parties.transport_identity()), nonce);
  EXPECT_EQ(window.accept(open).error(), Kind::Busy);  // still being answered

  const std::vector<std::uint8_t> answer = {1, 2, 3, 4};
  // Recording the answer changes the outcome of the same request from Busy to a repeat that
  // returns exactly these bytes.
  ASSERT_TRUE(window.record_response(open, answer).has_value());
  EXPECT_EQ(repeated(window.accept(open)), answer);

  // Same request id, different body.
  ManagementBody other = open.body;
  // Only the host identity changes, so a match on the request id alone would wrongly hand out the
  // stored answer.
  other.host_identity = *HostIdentity::from_bytes(parties.stranger.verifying_key().as_bytes());
  EXPECT_EQ(window.accept(sign(other, parties.admin_transport)).error(), Kind::ReplayRejected);

  // The first sequenced request must use a sequence of at least 1.
  EXPECT_EQ(window.accept(sequenced(nonce, 0)).error(), Kind::ReplayRejected);
  EXPECT_EQ(accepted(window.accept(sequenced(nonce, 1))), nonce);
  // The opening request is no longer the last accepted one.
  EXPECT_EQ(window.accept(open).error(), Kind::ReplayRejected);
}

TEST_F(ReplayWindowTest, SequencesMoveForwardOnly) {
  const Bytes32 nonce = accepted(window.accept(opening()));
  // Sequences may skip ahead: the first one here is 5, and 9 follows it later.
  const auto five = sequenced(nonce, 5);
  EXPECT_EQ(accepted(window.accept(five)), nonce);
  // Sequence 4 was not used before, yet it is refused because 5 has already been accepted.
  EXPECT_EQ(window.accept(sequenced(nonce, 4)).error(), Kind::ReplayRejected);
  EXPECT_EQ(window.accept(five).error(), Kind::Busy);
  ASSERT_TRUE(window.record_response(five, std::vector<std::uint8_t>{9}).has_value());
  EXPECT_EQ(repeated(window.accept(five)), std::vector<std::uint8_t>{9});
  // Same nonce and sequence as the answered request but another payload, so it is refused and does
  // not get the stored answer.
  EXPECT_EQ(window.accept(sequenced(nonce, 5, Reject{ManagementRejection::Busy})).error(), Kind::ReplayRejected);

  const auto nine = sequenced(nonce, 9);
  EXPECT_EQ(accepted(window.accept(nine)), nonce);
  // Sequence 5 was overtaken: its answer can no longer be recorded, and 9 stays unanswered.
  EXPECT_EQ(window.record_response(five, std::vector<std::uint8_t>{5}).error(), Kind::ReplayRejected);
  EXPECT_EQ(window.accept(nine).error(), Kind::Busy);
}

TEST_F(ReplayWindowTest, StaleAndForeignRequestsAreRefused) {
  // No epoch yet.
  EXPECT_EQ(window.accept(sequenced(bytes32(1), 1)).error(), Kind::StaleBoot);
  // With no epoch open, accept reports StaleBoot, while record_response reports ReplayRejected
  // because there is no accepted request to answer.
  EXPECT_EQ(window.record_response(sequenced(bytes32(1), 1), std::vector<std::uint8_t>{1}).error(),
            Kind::ReplayRejected);
  EXPECT_FALSE(window.current_nonce(parties.transport_identity()).has_value());

  const Bytes32 nonce = accepted(window.accept(opening()));
  // An epoch is open now, but this nonce is not the one it was given.
  EXPECT_EQ(window.accept(sequenced(bytes32(0x55), 1)).error(), Kind::StaleBoot);

  // A new epoch turns the old nonce stale.
  const Bytes32 renewed = accepted(window.accept(opening(bytes32(0x12))));
  EXPECT_NE(renewed, nonce);
  EXPECT_EQ(window.accept(sequenced(nonce, 2)).error(), Kind::StaleBoot);
  // The new epoch keeps its own sequence count, and its first sequence may be any number from 1
  // up, here 2.
  EXPECT_EQ(accepted(window.accept(sequenced(renewed, 2))), renewed);

  // A manifest is never a request of its own.
  const auto manifest = *codec::decode_signed_request(parties.signed_manifest());
  EXPECT_EQ(window.accept(manifest).error(), Kind::InvalidDomain);
}

TEST_F(ReplayWindowTest, HoldsAtMost32Senders) {
  std::vector<crypto::SigningKey> senders;
  // Seeds 100 to 132 give 33 keys, one more than the window holds.
  for (std::uint8_t seed = 100; seed < 133; ++seed) senders.push_back(key(seed));
  // All senders use the same request id, which is no conflict because requests are tracked per
  // sender.
  for (std::size_t i = 0; i < REPLAY_WINDOW_MAX_SENDERS; ++i) {
    EXPECT_TRUE(window.accept(opening(bytes32(0x11), &senders[i])).has_value()) << i;
  }
  // The 33rd sender is turned away with Busy; no earlier sender is pushed out to make room.
  EXPECT_EQ(window.accept(opening(bytes32(0x11), &senders[32])).error(), Kind::Busy);
  // A known sender can still open a new epoch.
  EXPECT_TRUE(window.accept(opening(bytes32(0x13), &senders[0])).has_value());
}

TEST_F(ReplayWindowTest, NoncesDoNotSurviveABoot) {
  // Uses the default nonce source and not the counting one. The nonces cannot be predicted, so
  // they are only compared with each other.
  RequestReplayWindow first_boot;
  const Bytes32 old_nonce = accepted(first_boot.accept(opening()));
  EXPECT_EQ(accepted(first_boot.accept(sequenced(old_nonce, 1))), old_nonce);

  // The host restarts with an empty window: the administrator's requests are stale until
  // it opens a new epoch, whose nonce differs.
  RequestReplayWindow second_boot;
  EXPECT_EQ(second_boot.accept(sequenced(old_nonce, 2)).error(), Kind::StaleBoot);
  const Bytes32 new_nonce = accepted(second_boot.accept(opening()));
  EXPECT_NE(new_nonce, old_nonce);
  // Opening a new epoch does not bring the old nonce back to life.
  EXPECT_EQ(second_boot.accept(sequenced(old_nonce, 2)).error(), Kind::StaleBoot);
  EXPECT_EQ(accepted(second_boot.accept(sequenced(new_nonce, 1))), new_nonce);
}

TEST(FreshBootNonceTest, NeverRepeatsThePreviousNonce) {
  Bytes32 drawn = bytes32(0x40);
  // A drawn nonce is used as it is unless it equals the previous one.
  EXPECT_EQ(manifest::fresh_boot_nonce_from(drawn, std::nullopt), drawn);
  EXPECT_EQ(manifest::fresh_boot_nonce_from(drawn, bytes32(0x41)), drawn);
  Bytes32 raised = drawn;
  raised[0] = 0x41;
  // On a clash the first byte goes up by one, here from 0x40 to 0x41, which is enough to make the
  // nonce differ.
  EXPECT_EQ(manifest::fresh_boot_nonce_from(drawn, drawn), raised);
  Bytes32 top = bytes32(0xFF);
  Bytes32 wrapped = top;
  // The first byte wraps from 0xFF to 0 with no carry into the other bytes, and the result still
  // differs from the previous nonce.
  wrapped[0] = 0;
  EXPECT_EQ(manifest::fresh_boot_nonce_from(top, top), wrapped);

  const Bytes32 first = manifest::fresh_boot_nonce(std::nullopt);
  EXPECT_NE(manifest::fresh_boot_nonce(first), first);
}

}  // namespace
}  // namespace relay_lib::vpn_management
