// Managed sends over one chosen circuit: the circuit checks before anything is packed, and a
// first relay that is gone costing every pooled circuit through it.

#include <gtest/gtest.h>

#include "network/routing.hpp"
#include "receive_host.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::routing {
namespace {

namespace rt = platform::runtime;
using receiver::testing::ReceiveWorld;
using relay_lib::circuit::InsertionKind;
using relay_lib::circuit::Node;
using relay_lib::dht::routing::CLIENT_NODE;
using relay_lib::dht::routing::RELAY_NODE;

// The cases share one host and one circuit manager and depend on their order: the last send
// removes the three pooled circuits, so the missing-route case has to use ids[0] before it.
TEST(ManagedSendTest, CircuitChecksAndAVanishedFirstRelay) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    auto& host = *world->host;
    auto& circuits = *host.circuit_manager();
    const std::string local = host.identity();
    const std::string gone = "GoneRelayIdentity0000000000000000000000000";
    auto client = *host.client();
    // Each send moves its permit away, so every case acquires a new one, waiting at most nine
    // seconds from the call.
    auto permit_for = [&]() -> rt::Task<std::optional<client::pacing::ManagedPayloadPermit>> {
      auto acquiring = client.identity_view()->payload_pacer()->acquire(rt::now() + std::chrono::seconds(9), 100);
      auto permit = co_await std::move(acquiring);
      EXPECT_TRUE(permit);
      co_return permit ? std::optional(std::move(*permit)) : std::nullopt;
    };
    auto block = relay_lib::block::Block::create(0, relay_lib::block::Bytes(32, 0),
                                                 relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                                 {relay_lib::block::Bytes{1, 2, 3}}, {4, 5, 6}, local);
    int pruned = 0;
    // The block is taken by value, so a case can hand over the shared one and leave it intact for
    // the next. The callback adds to one counter across all sends.
    auto send = [&](relay_lib::circuit::CircuitId id, relay_lib::block::Block sent) -> rt::Task<bool> {
      auto permit = co_await permit_for();
      auto sending = send_block_via_specific_circuit(host, [&] { ++pruned; }, id, std::move(sent), host.signing_key(),
                                                     world->device->identity(), std::move(*permit));
      co_return co_await std::move(sending);
    };
    // An empty log gives an empty string, so a missing line fails the comparison instead of
    // calling back() on an empty list.
    auto last_line = [&] {
      const auto lines = host.log_lines();
      return lines.empty() ? std::string() : lines.back();
    };

    // This id is generated but never added to the manager, so the lookup has nothing to find.
    auto unknown = relay_lib::circuit::CircuitId::generate();
    auto sending_1 = send(unknown, block);
    auto sent = co_await std::move(sending_1);
    EXPECT_FALSE(sent);
    EXPECT_EQ(last_line(), "SEND FAIL: circuit no longer exists");

    // The path holds only the local node, hence the length 1 in the expected line. If the manager
    // refuses to insert such a path, the case is skipped.
    auto lonely = circuits.add_circuit_inner({Node::create(local, "0.0.0.0", 0, CLIENT_NODE)}, InsertionKind::targeted());
    if (lonely) {
      auto sending_2 = send(*lonely, block);
      sent = co_await std::move(sending_2);
      EXPECT_FALSE(sent);
      EXPECT_EQ(last_line(), "SEND FAIL: circuit path too short (1)");
    }

    // Three circuits share the first relay and differ in their terminal, so losing that relay must
    // affect them all.
    std::vector<relay_lib::circuit::CircuitId> ids;
    for (int i = 0; i < 3; ++i) {
      const relay_lib::circuit::NodePath through_gone{
          Node::create(local, "0.0.0.0", 0, CLIENT_NODE), Node::create(gone, "192.0.2.1", 443, RELAY_NODE),
          Node::create("Terminal" + std::to_string(i) + std::string(34, 'x'), "192.0.2.2", 443, RELAY_NODE)};
      auto id = circuits.add_circuit_inner(through_gone, InsertionKind::targeted());
      CO_ASSERT_TRUE(id);
      ids.push_back(*id);
    }
    // Only the route differs from the shared block. The refusal must leave the circuit pooled,
    // since the next send uses ids[0] again and expects three removals.
    auto unrouted = block;
    unrouted.route.clear();
    auto sending_3 = send(ids[0], unrouted);
    sent = co_await std::move(sending_3);
    EXPECT_FALSE(sent);
    EXPECT_EQ(last_line(), "SEND FAIL: circuit block has no route");

    auto sending_4 = send(ids[0], block);

    sent = co_await std::move(sending_4);
    EXPECT_FALSE(sent);
    // The line shows the first eight characters of the relay's identity, and counts ids[1] and
    // ids[2] although only ids[0] was sent through.
    EXPECT_EQ(last_line(), "SEND blocked: relay GoneRela unavailable; removed 3 dependent circuit(s)");
    // One call for three removed circuits, and none from the earlier refusals.
    EXPECT_EQ(pruned, 1);
    for (const auto& id : ids) EXPECT_FALSE(circuits.get_circuit(id).has_value());

    // Mining for a circuit that is gone stops at its first hop.
    auto mining = mine_managed_block(host, ids[1], host.signing_key(), block, world->device->identity());
    // ids[1] was removed by the failed send through ids[0], so this case must follow it.
    auto mined = co_await std::move(mining);
    EXPECT_FALSE(mined);
    co_await world->stop();
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::routing
