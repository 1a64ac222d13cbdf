// Routed blocks over leased circuits: the onion a relay peels to the target, one route
// preparation per lease, hinted circuits, and the refusals in their order.

#include <gtest/gtest.h>

#include "../circuit/pool_fixture.hpp"
#include "hop_sessions.hpp"
#include "test_relay/circuit_setup.hpp"

namespace relay_lib::circuit {
namespace {

using testing::Peer;
using Bytes = std::vector<std::uint8_t>;

class RoutedBlockTest : public testing::PoolFixture {
 protected:
  RoutedBlockTest() {
    add_identity(target_.text);
    add_relay(relay_.text);
    add_relay(other_relay_.text);
    link(target_.text, relay_.text);
    link(target_.text, other_relay_.text);
  }
  CircuitId verified(const std::vector<std::string>& relays) {
    std::vector<std::string> ids{owner_.text};
    ids.insert(ids.end(), relays.begin(), relays.end());
    const CircuitId id = insert(ids, InsertionKind::targeted());
    verify(id);
    return id;
  }
  std::expected<RoutedBlock, CircuitError> build(std::string_view target, std::optional<CircuitId> hint,
                                                 const Peer* sender = nullptr) {
    return manager_->build_routed_block(target, Bytes{1, 2, 3}, pow::MINIMUM_EXPRESS_DIFFICULTY,
                                        (sender ? *sender : owner_).key, hint);
  }

  Peer owner_;
  Peer target_;
  Peer relay_;
  Peer other_relay_;
};

TEST_F(RoutedBlockTest, TheRelayPeelsTheOnionToTheTarget) {
  const CircuitId id = verified({relay_.text});
  auto routed = build(target_.text, id);
  ASSERT_TRUE(routed) << to_string(routed.error());
  EXPECT_EQ(routed->circuit_id, id);
  EXPECT_EQ(routed->first_hop, relay_.text);
  EXPECT_EQ(routed->block.data, (Bytes{1, 2, 3}));
  ASSERT_EQ(routed->block.route.size(), 1u);
  auto layer = test_relay::peel_signed_hop(routed->block.route.front(), relay_.key, owner_.key.verifying_key(),
                                           routed->block.circuit_commitment());
  ASSERT_TRUE(layer) << layer.error();
  EXPECT_EQ(layer->next_hop, target_.text);
  EXPECT_TRUE(layer->inner.empty());
  EXPECT_EQ(manager_->circuit_snapshot(id)->routed_difficulty, routed->block.difficulty);
}

TEST_F(RoutedBlockTest, OneLeasePreparesItsRouteOnceAndHintsElsewhereUseAFreshLease) {
  const CircuitId id = verified({relay_.text});
  ASSERT_TRUE(build(target_.text, std::nullopt));
  const auto lease = manager_->cached_route_lease(route::route_key(owner_.text, target_.text));
  ASSERT_TRUE(lease);
  ASSERT_EQ(lease->circuit_id, id);
  const auto prepared = lease->prepared_route->get();
  ASSERT_TRUE(prepared && *prepared);
  ASSERT_TRUE(build(target_.text, std::nullopt));
  ASSERT_TRUE(build(target_.text, id));  // a hint on the leased circuit reuses its route
  EXPECT_EQ(lease->prepared_route->get()->value(), prepared->value());

  const CircuitId other = verified({other_relay_.text});
  auto hinted = build(target_.text, other);
  ASSERT_TRUE(hinted) << to_string(hinted.error());
  EXPECT_EQ(hinted->first_hop, other_relay_.text);
  EXPECT_EQ(manager_->cached_route_lease(route::route_key(owner_.text, target_.text))->circuit_id, id);
}

TEST_F(RoutedBlockTest, RefusalsInTheirOrder) {
  const CircuitId id = verified({relay_.text});
  const Peer lonely;  // attached nowhere
  add_identity(lonely.text);
  const Peer stranger;
  std::string malformed = target_.text;
  malformed[0] = '*';

  auto no_attachment = build(lonely.text, std::nullopt);
  EXPECT_EQ(to_string(no_attachment.error()),
            "No authenticated relay attachment is known for target " + lonely.text.substr(0, 8));
  auto bad_target = build(malformed, std::nullopt);
  ASSERT_FALSE(bad_target);
  EXPECT_TRUE(to_string(bad_target.error()).starts_with("Invalid circuit target identity: "))
      << to_string(bad_target.error());
  auto not_owner = build(target_.text, id, &stranger);
  EXPECT_EQ(to_string(not_owner.error()), "Circuit owner does not match the signing identity");

  // A first relay whose difficulty policy was never authenticated.
  const Peer unproven;
  add_relay(unproven.text, false);
  link(target_.text, unproven.text);
  const CircuitId unproven_circuit = verified({unproven.text});
  auto no_policy = build(target_.text, unproven_circuit);
  EXPECT_EQ(to_string(no_policy.error()),
            "Circuit " + unproven_circuit.to_string() + " first hop has no authenticated difficulty policy");
}

TEST_F(RoutedBlockTest, SessionTargetsAndTheirCircuit) {
  const CircuitId id = verified({relay_.text});
  EXPECT_EQ(manager_->select_session_target(target_.text, 100, pow::MINIMUM_EXPRESS_DIFFICULTY, owner_.key, id), id);
  EXPECT_EQ(manager_->select_session_target(target_.text, 100, pow::MINIMUM_EXPRESS_DIFFICULTY, owner_.key,
                                            std::nullopt),
            id);
  const Peer lonely;
  add_identity(lonely.text);
  EXPECT_EQ(
      to_string(
          manager_->select_session_target(lonely.text, 100, pow::MINIMUM_EXPRESS_DIFFICULTY, owner_.key, id)
              .error()),
      "No authenticated target attachment");
  EXPECT_EQ(
      to_string(
          manager_->select_session_circuit("c2hvcnQ", 100, pow::MINIMUM_EXPRESS_DIFFICULTY, owner_.key, id)
              .error()),
      "Invalid key length");

  const testing::SessionPair session = testing::open_session(owner_, target_, {}, platform::system_clock());
  EXPECT_TRUE(session_route::target::SessionTarget::for_session(target_.text, *session.sender));
  for (const std::string& text : {target_.text.substr(0, 42), target_.text + "A", relay_.text}) {
    EXPECT_EQ(to_string(session_route::target::SessionTarget::for_session(text, *session.sender).error()),
              "Session recipient does not match target identity");
  }
}

}  // namespace
}  // namespace relay_lib::circuit
