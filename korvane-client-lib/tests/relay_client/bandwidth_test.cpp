// A relay's bandwidth assignments as an attached identity adopts them: from the handshake,
// from signed updates and through the circuit manager's refusals.

#include <gtest/gtest.h>

#include "relay_world.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::client::testing {
namespace {

using download_pacing::ManagedDownloadRate;
using upload_pacing::ManagedUploadRate;

// The assignment comes from the relay's handshake answer here, so no update is applied before the
// first checks. The cooperative flag decides only whether the assigned rates reach the host's two
// budgets; difficulty and assignment are adopted either way. Each pass builds its own relay,
// identity and client, so nothing carries over from the cooperative case to the other.
TEST(BandwidthAssignment, PacingPoliciesFollowCooperativePacing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  for (const bool cooperative : {true, false}) {
    with_attached_host(
        [cooperative](RelayWorld& world, const LocalIdentity& host, const RelayClient& client) -> rt::Task<void> {
      EXPECT_EQ(client.current_difficulty(), test_assignment(1).difficulty);
      // test_assignment passes its value through encode and decode, so the comparison is with the
      // normalised form that a decoded assignment has.
      EXPECT_EQ(client.current_bandwidth_assignment().value(), test_assignment(1, cooperative));
      if (cooperative) {
        // Upload and download rates differ (1'000'000 and 2'000'000), so a mix-up of the two
        // budgets would show. The second number in both policies is the assignment's
        // work_quantum_bytes.
        EXPECT_EQ(host.bandwidth.upload->effective_policy(), (ManagedUploadRate{1'000'000, 16'384}));
        EXPECT_EQ(host.bandwidth.download->effective_policy(), (ManagedDownloadRate{2'000'000, 16'384}));
      } else {
        EXPECT_EQ(host.bandwidth.upload->effective_policy(), std::nullopt);
        EXPECT_EQ(host.bandwidth.download->effective_policy(), std::nullopt);
      }

      // A disconnect clears the policies and keeps the assignment.
      client.transport()->close();
      // Closing the transport comes first, because the last step needs a connection that is
      // already closed when generation 2 arrives.
      client.clear_bandwidth_policy_on_disconnect();
      EXPECT_EQ(host.bandwidth.upload->effective_policy(), std::nullopt);
      EXPECT_EQ(host.bandwidth.download->effective_policy(), std::nullopt);
      EXPECT_EQ(client.current_bandwidth_assignment().value(), test_assignment(1, cooperative));
      // Nor does a later assignment install one on the closed connection.
      CO_ASSERT_TRUE(client.apply_bandwidth_assignment(test_assignment(2), world.relay_block()));
      // Applying generation 2 succeeded, so success alone does not mean that a pacing policy is in
      // force.
      EXPECT_EQ(host.bandwidth.upload->effective_policy(), std::nullopt);
        },
        test_assignment(1, cooperative));
  }
}

// The steps build on each other and their order matters: generation 5 is the reference for the
// refusals that follow, the second attachment then takes over the identity, and the full table is
// tried only after that identity's policy has been revoked.
TEST(BandwidthAssignment, RefusalsOfTheCircuitManager) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_attached_host([](RelayWorld& world, const LocalIdentity& host, const RelayClient& client) -> rt::Task<void> {
    const auto block = world.relay_block();
    CO_ASSERT_TRUE(client.apply_bandwidth_assignment(test_assignment(5), block));

    // Generations may not go backwards: 3 is below the adopted 5, so the call fails and the
    // adopted assignment stays whole.
    auto stale = client.apply_bandwidth_assignment(test_assignment(3), block);
    CO_ASSERT_TRUE(!stale);
    EXPECT_EQ(stale.error().text(), "assignment generation 3 precedes adopted generation 5");
    EXPECT_EQ(client.current_bandwidth_assignment().value(), test_assignment(5));

    // The view's controller refuses a policy it could not mine at and keeps the one it has.
    relay_lib::pow::DifficultyController& controller = *client.identity_view()->difficulty_controller();
    // Starting from the adopted difficulty and clearing one field leaves n_bits as the only
    // possible cause of the refusal.
    relay_lib::pow::Difficulty no_bits = test_assignment(5).difficulty;
    no_bits.n_bits = 0;
    const struct {
      relay_lib::pow::Difficulty difficulty;
      std::uint32_t work_quantum;
      std::string_view text;
    } invalid_policies[] = {
        {no_bits, 16'384, "difficulty n_bits is outside the supported range"},
        {test_assignment(6).difficulty, 0, "relay work quantum must be greater than zero"},
    };
    // The controller is called directly, without an assignment around the policy, so its own
    // checks are what answers. The client reads its current difficulty afterwards to show that a
    // refused policy did not replace the old one.
    for (const auto& policy : invalid_policies) {
      auto refused = controller.set_relay_policy_for(world.relay->identity(), policy.difficulty, policy.work_quantum);
      CO_ASSERT_TRUE(!refused);
      EXPECT_EQ(relay_lib::pow::to_string(refused.error()), policy.text);
      EXPECT_EQ(client.current_difficulty(), test_assignment(5).difficulty);
    }

    auto foreign = world.relay_block();
    // The block now names the host instead of the relay as its author. Generation 6 would be new
    // enough after 5, so only the block's identity can cause this refusal.
    foreign.pub_key = host.text;
    auto wrong_owner = client.apply_bandwidth_assignment(test_assignment(6), foreign);
    CO_ASSERT_TRUE(!wrong_owner);
    EXPECT_EQ(wrong_owner.error().text(), "relay bandwidth assignment block identity or route is invalid");

    // A newer attachment of the identity owns its state: the older one's assignment is
    // taken as done and changes nothing.
    LocalIdentity again = host;
    // The copy keeps the key, text and session manager but gets its own budgets, so the policies
    // of the two attachments can be read apart.
    again.bandwidth = LocalIdentity::fresh_budgets();
    auto newer = co_await world.attach(again);
    CO_ASSERT_TRUE(newer, newer.error().text());
    // Generation 1 is accepted although the older attachment adopted 5: the newer attachment does
    // not inherit that generation as its lower limit.
    CO_ASSERT_TRUE(newer->first.apply_bandwidth_assignment(test_assignment(1), block));
    CO_ASSERT_TRUE(client.apply_bandwidth_assignment(test_assignment(9), block));
    EXPECT_EQ(client.current_bandwidth_assignment().value(), test_assignment(5));

    // Outside the bounds: the identity's policy at the relay is revoked.
    BandwidthAssignment unbounded = test_assignment(2);
    // Generation 2 follows the adopted 1, so the zero lifetime is what puts this assignment out of
    // bounds. Unlike a stale generation, which leaves the adopted state alone, this failure also
    // drops generation 1, returns the difficulty to the default and clears both budgets.
    unbounded.valid_for_milliseconds = 0;
    auto out = newer->first.apply_bandwidth_assignment(unbounded, block);
    CO_ASSERT_TRUE(!out);
    EXPECT_TRUE(out.error().text().starts_with(
        "assignment is outside the authenticated bounds; this identity's policy was revoked: "))
        << out.error().text();
    EXPECT_EQ(newer->first.current_bandwidth_assignment().value(), std::nullopt);
    EXPECT_EQ(newer->first.current_difficulty(), DEFAULT_EXPRESS_DIFFICULTY);
    EXPECT_EQ(again.bandwidth.upload->effective_policy(), std::nullopt);
    EXPECT_EQ(again.bandwidth.download->effective_policy(), std::nullopt);

    // A relay whose table of identities is full cannot take this one's: nothing is adopted.
    auto& difficulties = world.manager->relay_difficulties();
    // The revocation above left this identity without an entry, so other identities can take every
    // place up to the maximum, and each insertion must succeed for the table to be full.
    for (std::size_t i = 0; i < relay_lib::circuit::identity_difficulty::MAX_IDENTITIES_PER_RELAY; ++i) {
      CO_ASSERT_TRUE(difficulties.adopt_default_relay_difficulty(world.relay->identity(),
                                                                 "other identity " + std::to_string(i), 1));
    }
    auto unavailable = newer->first.apply_bandwidth_assignment(test_assignment(3), block);
    CO_ASSERT_TRUE(!unavailable);
    EXPECT_EQ(unavailable.error().text(),
              "assignment could not be installed: per-identity difficulty capacity for this relay is exhausted");
    // Both sides are checked, the manager's table and the client, since a failed installation must
    // not leave one of them holding the assignment.
    EXPECT_EQ(difficulties.identity_difficulty(world.relay->identity(), host.text), std::nullopt);
    EXPECT_EQ(newer->first.current_bandwidth_assignment().value(), std::nullopt);
    EXPECT_EQ(newer->first.current_difficulty(), DEFAULT_EXPRESS_DIFFICULTY);
    EXPECT_EQ(again.bandwidth.upload->effective_policy(), std::nullopt);
  });
}

// No assignment comes with the handshake, so the client starts with none and any adoption by a
// refused update would be visible. Each refused envelope departs from the valid one in a single
// respect.
TEST(BandwidthAssignment, SignedUpdatesMustComeStraightFromTheRelay) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_attached_host([](RelayWorld& world, const LocalIdentity& host, const RelayClient& client) -> rt::Task<void> {
    const BandwidthAssignment assignment = test_assignment(4);
    const auto valid = world.signed_update(assignment, host.text);

    // The valid update's fields again, with what a forwarded message carries.
    const auto fields = *relay_lib::api::SerializedDataRef::from_bytes(valid);
    // Signature, data, target and command part are reused as signed, so only the added time to
    // live or circuit proof sets these envelopes apart from the valid one.
    auto forwarded = [&](std::optional<std::int32_t> ttl, std::optional<platform::ByteView> proof) {
      return relay_lib::api::Serializer::serialize_data_with_pk_str_and_circuit_owned(
                 fields.pub_key, fields.sig, fields.data, fields.target,
                 relay_lib::api::CommandPart{fields.csig, fields.cpub, fields.cmd}, ttl,
                 relay_lib::api::CircuitPart{std::nullopt, proof})
          .into_vec();
    };
    const std::vector<std::uint8_t> proof(64, 7);
    const std::string origin = "relay bandwidth update origin or target is invalid";
    struct Case {
      const char* what;
      std::vector<std::uint8_t> envelope;
      std::string text;
    };
    // The update from another relay is properly signed, but by a random key; command 20 is passed
    // only to reach the signer parameter. The block aged 10 s has the right origin and target, so
    // it gets past that check and fails with the other text.
    const std::vector<Case> refused{
        {"a time to live", forwarded(30, std::nullopt), origin},
        {"a circuit proof", forwarded(std::nullopt, platform::ByteView(proof)), origin},
        {"another command", world.signed_update(assignment, host.text, 0s, 21), origin},
        {"another target", world.signed_update(assignment, LocalIdentity::random().text), origin},
        {"another relay", world.signed_update(assignment, host.text, 0s, 20, LocalIdentity::random().key), origin},
        {"a stale block", world.signed_update(assignment, host.text, 10s),
         "relay bandwidth update proof, identity or timestamp is invalid"},
    };
    for (const Case& test : refused) {
      auto applied = client.apply_signed_bandwidth_update(test.envelope);
      CO_ASSERT_TRUE(!applied, test.what);
      EXPECT_EQ(applied.error().text(), test.text) << test.what;
      EXPECT_EQ(client.current_bandwidth_assignment().value(), std::nullopt) << test.what;
    }

    // The valid envelope goes last, on the same client, which shows that the refusals did not
    // block a later update and that the envelope the forwarded cases were built from is itself
    // acceptable.
    auto applied = client.apply_signed_bandwidth_update(valid);
    CO_ASSERT_TRUE(applied, applied.error().text());
    EXPECT_EQ(client.current_bandwidth_assignment().value(), assignment);
    EXPECT_EQ(host.bandwidth.upload->effective_policy(), (ManagedUploadRate{1'000'000, 16'384}));
  });
}

}  // namespace
}  // namespace korvane_client_lib::client::testing
