// Selection, maintenance, route health and topology events on one circuit manager from
// several threads at once. Run under ThreadSanitizer; elsewhere it checks that the pool
// stays within its capacity and every answer is well formed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../circuit/circuit_test_config.hpp"
#include "relay_lib/circuit/attempt_ledger.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/circuit/topology.hpp"

namespace relay_lib::circuit {
namespace {

using namespace std::chrono_literals;

// Each thread of the combined test runs this many rounds, so the work is bounded by count and not
// by time.
constexpr int ROUNDS = 300;
constexpr int RELAYS = 6;

// Despite the name, the two owners are local. Relays always count as connected and no first hop as
// lost, so departures stay unconfirmed and take only the links with the reporting relay. It holds
// no state.
struct NoLocal {
  bool is_local_identity(std::string_view id) const { return id == "owner-a" || id == "owner-b"; }
  bool first_hop_lost(std::string_view) const { return false; }
  bool is_relay_connected(std::string_view) const { return true; }
};

std::string relay(int i) { return "relay-" + std::to_string(i); }

// A full pool where every insertion evicts a circuit: the pool's size, read at any moment
// from another thread, never exceeds its capacity.
TEST(CircuitPoolConcurrency, ThePoolSizeStaysWithinCapacityWhileInsertionsEvict) {
  // The 64 different relay names are eight times the capacity, so a path comes round again only
  // after 63 others have been inserted.
  constexpr std::size_t CAPACITY = 8;
  constexpr int INSERTIONS = 20'000;
  platform::ManualClock clock;
  auto manager = CircuitManager::create(testing::test_config(CAPACITY), clock);
  std::atomic<bool> done{false};
  std::thread inserting([&] {
    for (int i = 0; i < INSERTIONS; ++i) {
      const NodePath path{Node::create("owner", "0.0.0.0", 0, dht::routing::CLIENT_NODE),
                          Node::create(relay(i % 64), "192.0.2.1", 443, dht::routing::RELAY_NODE)};
      (void)manager->add_circuit_inner(path, InsertionKind::targeted());
    }
    // Set after the last insertion; it is what ends the sampling loop in the main thread.
    done = true;
  });
  std::size_t largest = 0;
  while (!done) largest = std::max(largest, manager->pool_size());
  // Joining first makes the final size below a settled value. It must then equal the capacity,
  // which shows that evictions did not leave the pool short.
  inserting.join();
  EXPECT_LE(largest, CAPACITY);
  EXPECT_EQ(manager->pool_size(), CAPACITY);
}

TEST(CircuitPoolConcurrency, SelectionMaintenanceAndTopologyTogether) {
  // Shared by every thread but advanced only by the topology thread, one second a round, so timed
  // state ages while the others are using it.
  platform::ManualClock clock;
  auto manager = CircuitManager::create(testing::test_config(8), clock);
  manager->write_relay_graph([](FlowNetwork& graph) {
    for (const char* owner : {"owner-a", "owner-b"}) {
      graph.update_node(Node::create(owner, "0.0.0.0", 0, dht::routing::CLIENT_NODE));
    }
    graph.update_node(Node::create("peer", "0.0.0.0", 0, dht::routing::CLIENT_NODE));
    for (int i = 0; i < RELAYS; ++i) {
      graph.update_node(Node::create(relay(i), "192.0.2.1", 443, dht::routing::RELAY_NODE));
      for (const char* end : {"owner-a", "owner-b", "peer"}) {
        graph.add_edge(end, relay(i), routing::flow_net::EDGE_CAPACITY, 10 + i);
        graph.add_edge(relay(i), end, routing::flow_net::EDGE_CAPACITY, 10 + i);
      }
      // The relays form a one-way ring, with relay-5 leading back to relay-0. The owners and the
      // peer are linked with every relay in both directions.
      graph.add_edge(relay(i), relay((i + 1) % RELAYS), routing::flow_net::EDGE_CAPACITY, 5);
    }
  });
  for (int i = 0; i < RELAYS; ++i) {
    ASSERT_TRUE(manager->relay_difficulties().observe_relay_difficulty(relay(i), pow::MINIMUM_EXPRESS_DIFFICULTY, 4096));
  }
  // Graph, difficulties and hop range are all set before the first thread starts, so the setup
  // itself is not contended.
  manager->set_hop_range(1, 2);

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // Maintenance, and verification as it would follow it.
  threads.emplace_back([&] {
    const std::vector<std::string> owners{"owner-a", "owner-b"};
    for (int round = 0; round < ROUNDS; ++round) {
      manager->maintain_circuits_for_identities(owners);
      // Other threads may drop a circuit after it was listed, so the two calls below can receive
      // an id that is no longer in the pool.
      for (const Circuit& circuit : manager->get_active_circuits()) {
        manager->mark_verified_for(circuit.id, circuit.owner());
        // Latencies climb from 1,000 in round 0 to 50,000 in round 49 and start again in round 50,
        // so a circuit's latency keeps changing while senders select.
        manager->set_circuit_latency(circuit.id, 1'000 * (round % 50 + 1));
      }
      if (manager->pool_size() > manager->effective_circuit_capacity()) failed = true;
    }
  });
  // Senders: selection, attempts and answers through a ledger.
  for (const char* owner : {"owner-a", "owner-b"}) {
    // The owner is captured by value because the loop variable is gone before the thread ends.
    // Each sender has a ledger of its own; what the senders share is the manager.
    threads.emplace_back([&, owner] {
      attempt_ledger::RouteAttemptLedger<std::string> ledger(manager, 32, 10s);
      // Carries the last lease into the next selection, and is cleared when a selection fails.
      std::optional<route::RouteLease> hint;
      for (int round = 0; round < ROUNDS; ++round) {
        const auto attachments = manager->target_attachment_relays("peer");
        if (!attachments) continue;
        auto lease = manager->select_or_build_target_circuit(
            TargetRouteRequest{owner, "peer", *attachments, 512, pow::MINIMUM_EXPRESS_DIFFICULTY}, hint);
        if (!lease) {
          hint.reset();
          continue;
        }
        hint = *lease;
        // Eight keys are reused in turn, so an attempt can begin on a key whose earlier attempt
        // was not acknowledged. Round 1 begins key 1 without an answer, and round 9 begins it
        // again and answers it.
        const std::string key = std::to_string(round % 8);
        const Instant now = clock.now();
        (void)ledger.begin(key, {lease->circuit_id, owner, "peer", {}, now, true});
        if (round % 3 == 0) ledger.acknowledge(key, "peer", now + 20ms, "peer");
        ledger.expire();
      }
    });
  }
  // Relays' notices, relay errors and the health scan.
  threads.emplace_back([&] {
    const IdentitySet owners{"owner-a", "owner-b"};
    IdentitySet relays;
    for (int i = 0; i < RELAYS; ++i) relays.insert(relay(i));
    const health::VerificationScope scope{owners, relays};
    const NoLocal local;
    for (int round = 0; round < ROUNDS; ++round) {
      const std::string moving = relay(round % RELAYS);
      // The reporter is the next relay round the ring, so a relay does not report itself.
      const relay_error::ControlProvenance provenance{relay((round + 1) % RELAYS), relay((round + 1) % RELAYS), false};
      // Rounds 3, 7, 11 and so on are departures. As these rounds are odd and there are six
      // relays, only relays 1, 3 and 5 ever leave; each is announced again six rounds later, as
      // relay-3 is in round 9.
      const std::uint8_t kind = round % 4 == 3 ? topology::LEFT : topology::JOINED;
      const topology::PeerTopologyEvent event{moving, "192.0.2.1:443", std::nullopt, kind, dht::routing::RELAY_NODE};
      topology::apply_peer_topology_event(*manager, provenance, event, local);
      manager->report_unreachable_next_hop(provenance.connection_relay, moving);
      clock.advance(1s);
      manager->detect_suspect_routes(clock.now());
      manager->arm_route_health_deadline(manager->next_route_health_deadline(clock.now(), scope));
    }
  });
  // The threads use this function's locals by reference, so all of them must end before anything
  // here is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed);
  EXPECT_LE(manager->pool_size(), manager->effective_circuit_capacity());
}

}  // namespace
}  // namespace relay_lib::circuit
