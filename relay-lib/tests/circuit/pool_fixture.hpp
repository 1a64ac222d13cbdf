#pragma once
// A circuit manager on a manual clock with a small relay graph: relays with routable
// addresses and known difficulty policies, an owner identity, and helpers to insert
// circuits, verify them and capture log lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "circuit_test_config.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "test_support/captured_log.hpp"

namespace relay_lib::circuit::testing {

inline Node relay_node(std::string id) {
  return Node::create(std::move(id), "192.0.2.1", 443, dht::routing::RELAY_NODE);
}

inline Node client_node(std::string id) { return Node::create(std::move(id), "0.0.0.0", 0, dht::routing::CLIENT_NODE); }

// A path of the owner (a client) and relays.
inline NodePath make_path(const std::vector<std::string>& ids) {
  NodePath out;
  for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(i == 0 ? client_node(ids[i]) : relay_node(ids[i]));
  return out;
}

class PoolFixture : public ::testing::Test {
 protected:
  explicit PoolFixture(std::uint64_t max_circuits = 10)
      : manager_(CircuitManager::create(test_config(max_circuits), clock_)) {}

  // Graph: relays with records and (optionally) a difficulty policy.
  void add_relay(const std::string& id, bool with_policy = true) {
    manager_->write_relay_graph([&](FlowNetwork& graph) { graph.update_node(relay_node(id)); });
    if (with_policy) give_policy(id);
  }
  // A local identity as the engine records it in the graph.
  void add_identity(const std::string& id) {
    manager_->write_relay_graph([&](FlowNetwork& graph) { graph.update_node(client_node(id)); });
  }
  void give_policy(const std::string& relay, const pow::Difficulty& difficulty = pow::MINIMUM_EXPRESS_DIFFICULTY,
                   std::uint32_t quantum = 16'384) {
    ASSERT_TRUE(manager_->relay_difficulties().observe_relay_difficulty(relay, difficulty, quantum));
  }
  void link(const std::string& a, const std::string& b, std::uint64_t latency = 10) {
    manager_->write_relay_graph([&](FlowNetwork& graph) {
      graph.add_edge(a, b, routing::flow_net::EDGE_CAPACITY, latency);
      graph.add_edge(b, a, routing::flow_net::EDGE_CAPACITY, latency);
    });
  }

  static NodePath path(const std::vector<std::string>& ids) { return make_path(ids); }
  CircuitId insert(const std::vector<std::string>& ids, InsertionKind kind = InsertionKind::planned(false)) {
    auto id = manager_->add_circuit_inner(path(ids), kind);
    EXPECT_TRUE(id.has_value());
    return id.value_or(CircuitId::generate());
  }
  // Verified for its owner, as a completed verification leaves it.
  void verify(const CircuitId& id) {
    auto snapshot = manager_->circuit_snapshot(id);
    ASSERT_TRUE(snapshot);
    manager_->mark_verified_for(id, snapshot->path.front().id);
  }
  std::optional<std::uint64_t> retiring_since(const CircuitId& id) {
    auto snapshot = manager_->circuit_snapshot(id);
    return snapshot ? snapshot->retiring_since : std::nullopt;
  }
  bool pooled(const CircuitId& id) { return manager_->circuit_snapshot(id).has_value(); }

  platform::ManualClock clock_;
  std::shared_ptr<CircuitManager> manager_;
};

using test_support::CapturedLog;


}  // namespace relay_lib::circuit::testing
