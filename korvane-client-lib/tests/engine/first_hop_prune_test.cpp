// Circuits lost with their first relay: the engine's prune notice settles at once the
// acknowledgement a message awaits over such a circuit (the message is due again, marked as
// having lost its route), and wakes the maintenance loop through the topology-change
// notifier. Virtual time, no relay.

#include <gtest/gtest.h>

#include "korvane_client_lib/network/engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "new_keys.hpp"
#include "recording_events.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using relay_lib::dht::routing::Node;
using engine_testing::new_identity;

TEST(FirstHopPruneTest, SettlesTheAcknowledgementsOfPrunedCircuitsAndWakesMaintenance) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    EngineConfig config;
    config.network = std::make_shared<const NetworkConfig>();
    config.profile = EngineProfile::Messaging;
    auto engine = NetworkEngine::create(std::move(config), rt::current());
    const std::string identity =
        engine->register_identity(engine_testing::new_key(), std::make_shared<engine_testing::RecordingEvents>());
    const std::string relay = new_identity();
    const std::string peer = new_identity();

    // A circuit of the identity through `relay`, verified for it.
    relay_lib::circuit::NodePath path{Node::create(identity, "0.0.0.0", 0, relay_lib::dht::routing::CLIENT_NODE),
                                      Node::create(relay, "192.0.2.1", 443, relay_lib::dht::routing::RELAY_NODE),
                                      Node::create(peer, "192.0.2.2", 443, relay_lib::dht::routing::RELAY_NODE)};
    auto& circuits = *engine->circuit_manager();
    auto circuit = circuits.add_circuit_inner(std::move(path), relay_lib::circuit::InsertionKind::planned(false));
    CO_ASSERT_TRUE(circuit);
    circuits.mark_verified_for(*circuit, identity);
    CO_ASSERT_TRUE(circuits.is_route_usable(*circuit, identity, peer));

    // A message sent over it, in flight and awaiting its acknowledgement.
    auto& pending = engine->pending_delivery();
    const platform::Instant created = rt::now();
    const platform::uuid::Uuid token = platform::uuid::random_v4();
    delivery::PendingMessage message;
    message.body = std::string("hello");
    message.target = peer;
    message.sender = identity;
    message.created_at = created;
    message.requires_ack = true;
    message.ack_token = token;
    pending.table().insert("message-1", message);
    CO_ASSERT_TRUE(pending.table().claim("message-1"));
    CO_ASSERT_TRUE(pending.acknowledgements().begin(
        token, {*circuit, identity, peer, {"message-1", created}, rt::now()}));
    co_await rt::sleep(1s);

    // The first relay goes away: its circuits are removed and the engine is told.
    CO_ASSERT_EQ(circuits.remove_circuits_with_first_hop(relay), 1u);
    engine->first_hop_circuits_pruned();

    // The acknowledgement is settled there and then, well before its 30 s time-out...
    EXPECT_FALSE(pending.acknowledgements().contains(token));
    auto snapshot = pending.table().snapshot();
    CO_ASSERT_EQ(snapshot.size(), 1u);
    const delivery::PendingMessage& settled = snapshot.front().second;
    EXPECT_FALSE(settled.in_flight);
    EXPECT_EQ(settled.last_outcome, delivery::PendingAttemptOutcome::RouteLost);
    CO_ASSERT_TRUE(settled.next_attempt_at.has_value());
    EXPECT_LE(*settled.next_attempt_at, rt::now());

    // ...and the maintenance loop's topology-change wake-up is waiting for it.
    auto woken = co_await rt::select(engine->topology_changed().notified(), rt::sleep(60s));
    EXPECT_EQ(woken.index(), 0u);
    co_await engine->shutdown();
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network
