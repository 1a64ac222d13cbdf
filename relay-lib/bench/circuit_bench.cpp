// Circuit pool figures:
//  - the selection hit path: a current hint, and the cached lease, against a plain read of
//    a bounded cache holding a lease (the least any lookup costs); with allocations per call;
//  - fresh ranking over 10 and 100 eligible circuits (no lease yet for the route);
//  - least-cost path search with at most 3 hops on relay graphs of 100 and 1,000 relays;
//  - the suspicion scan over 1,000 circuits with 256 routes each, none of them due, and over
//    1,000 circuits whose one route each (to a target attached to every relay) is due, every
//    one with recently working alternatives;
//  - a departure notice on a relay graph that notices have filled to its bound.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/bounded_cache.hpp"
#include "../tests/circuit/circuit_test_config.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/circuit/topology.hpp"
#include "test_support/benchmark_allocations.hpp"

namespace circuit_bench {

using namespace relay_lib::circuit;
using namespace std::chrono_literals;
using relay_lib::dht::routing::CLIENT_NODE;
using relay_lib::dht::routing::RELAY_NODE;
using relay_lib::routing::flow_net::EDGE_CAPACITY;

std::string relay_name(std::size_t i) { return "relay-" + std::to_string(i); }

// An owner with one verified one-hop circuit to each of `circuits` relays, all of which the
// target "peer" is attached to.
struct RankingPool {
  platform::ManualClock clock;
  std::shared_ptr<CircuitManager> manager;
  std::vector<std::string> attachments;

  explicit RankingPool(std::size_t circuits) : manager(CircuitManager::create(relay_lib::circuit::testing::test_config(circuits), clock)) {
    manager->write_relay_graph([&](FlowNetwork& graph) {
      graph.update_node(Node::create("peer", "0.0.0.0", 0, CLIENT_NODE));
      for (std::size_t i = 0; i < circuits; ++i) {
        graph.update_node(Node::create(relay_name(i), "192.0.2.1", 443, RELAY_NODE));
        graph.add_edge("peer", relay_name(i), EDGE_CAPACITY, 10);
      }
    });
    for (std::size_t i = 0; i < circuits; ++i) {
      (void)manager->relay_difficulties().observe_relay_difficulty(relay_name(i), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                                                   4096);
      const NodePath path{Node::create("owner", "0.0.0.0", 0, CLIENT_NODE),
                          Node::create(relay_name(i), "192.0.2.1", 443, RELAY_NODE)};
      const auto id = manager->add_circuit_inner(path, InsertionKind::planned(false));
      manager->mark_verified_for(*id, "owner");
      manager->set_circuit_latency(*id, 50'000 + i);
    }
    attachments = *manager->target_attachment_relays("peer");
  }

  TargetRouteRequest request(std::string_view target) const {
    return TargetRouteRequest{"owner", target, attachments, 1'200, relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY};
  }
};

void BM_SelectionHint(benchmark::State& state) {
  RankingPool pool(10);
  const auto lease = pool.manager->select_or_build_target_circuit(pool.request("peer"), std::nullopt);
  if (!lease) state.SkipWithError("no lease");
  const auto request = pool.request("peer");
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(pool.manager->select_or_build_target_circuit(request, *lease));
  state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);
}
BENCHMARK(BM_SelectionHint);

void BM_SelectionCachedLease(benchmark::State& state) {
  RankingPool pool(10);
  if (!pool.manager->select_or_build_target_circuit(pool.request("peer"), std::nullopt)) state.SkipWithError("no lease");
  const auto request = pool.request("peer");
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(pool.manager->select_or_build_target_circuit(request, std::nullopt));
  state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);
}
BENCHMARK(BM_SelectionCachedLease);

// Baseline: one read of a bounded cache that holds a lease under a route key.
void BM_BaselineLeaseCacheRead(benchmark::State& state) {
  platform::ManualClock clock;
  platform::BoundedCache<route::RouteKey, route::RouteLease, platform::SeededHash> cache(
      {ROUTE_LEASE_CAPACITY, std::nullopt, ROUTE_STATE_IDLE}, clock);
  const auto key = route::route_key("owner", "peer");
  cache.insert(key, route::RouteLease::create(CircuitId::generate(), 0, 0));
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(key));
  state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);
}
BENCHMARK(BM_BaselineLeaseCacheRead);

void BM_FreshRanking(benchmark::State& state) {
  RankingPool pool(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> targets;
  for (int i = 0; i < 4'096; ++i) targets.push_back("target-" + std::to_string(i));
  std::size_t next = 0;
  for (auto _ : state) {
    // A route never selected before: candidates, ranking, balancing and publication.
    auto lease = pool.manager->select_or_build_target_circuit(pool.request(targets[next++ % targets.size()]),
                                                              std::nullopt);
    benchmark::DoNotOptimize(lease);
  }
  state.counters["candidates"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FreshRanking)->Arg(10)->Arg(100);

void BM_PathSearch(benchmark::State& state) {
  const auto relays = static_cast<std::size_t>(state.range(0));
  FlowNetwork graph;
  std::mt19937 random(7);
  for (std::size_t i = 0; i < relays; ++i) graph.update_node(Node::create(relay_name(i), "192.0.2.1", 443, RELAY_NODE));
  // Every relay links to eight random others, both ways, with latencies 1 to 100.
  for (std::size_t i = 0; i < relays; ++i) {
    for (int k = 0; k < 8; ++k) {
      const std::size_t j = random() % relays;
      if (j == i) continue;
      const std::uint64_t latency = 1 + random() % 100;
      graph.add_edge(relay_name(i), relay_name(j), EDGE_CAPACITY, latency);
      graph.add_edge(relay_name(j), relay_name(i), EDGE_CAPACITY, latency);
    }
  }
  IdentitySet first_hops;
  for (std::size_t i = 0; i < 4; ++i) {
    graph.add_edge("owner", relay_name(i), EDGE_CAPACITY, 1);
    first_hops.insert(relay_name(i));
  }
  std::size_t next = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::string& target = relay_name(4 + next++ % (relays - 4));
    auto path = graph.calculate_path_with_first_hops("owner", target, 0, 3, &first_hops, nullptr);
    found += path.has_value();
    benchmark::DoNotOptimize(path);
  }
  state.counters["found_ratio"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PathSearch)->Arg(100)->Arg(1'000);

void BM_DetectSuspectRoutes(benchmark::State& state) {
  constexpr std::size_t CIRCUITS = 1'000;
  constexpr std::size_t ROUTES = 256;
  platform::ManualClock clock;
  auto manager = CircuitManager::create(relay_lib::circuit::testing::test_config(CIRCUITS), clock);
  std::vector<std::string> targets;
  for (std::size_t r = 0; r < ROUTES; ++r) targets.push_back("target-" + std::to_string(r));
  for (std::size_t i = 0; i < CIRCUITS; ++i) {
    const NodePath path{Node::create("owner", "0.0.0.0", 0, CLIENT_NODE),
                        Node::create(relay_name(i), "192.0.2.1", 443, RELAY_NODE)};
    const auto id = manager->add_circuit_inner(path, InsertionKind::planned(false));
    for (const std::string& target : targets) manager->record_route_attempt(*id, target, clock.now());
  }
  std::size_t suspects = 0;
  for (auto _ : state) suspects += manager->detect_suspect_routes(clock.now()).size();
  state.counters["routes"] = static_cast<double>(CIRCUITS * ROUTES);
  state.counters["suspects"] = static_cast<double>(suspects);
}
BENCHMARK(BM_DetectSuspectRoutes)->Unit(benchmark::kMillisecond);

// Every route suspect: each of the 1,000 circuits of the ranking pool carries traffic to
// "peer", which answered a moment ago and then went silent on every one of them. Each pass
// backs the target off, re-verifies every circuit and its two best alternatives and
// reroutes (every route has recently working alternatives).
void BM_DetectSuspectRoutesAllSuspect(benchmark::State& state) {
  constexpr std::size_t CIRCUITS = 1'000;
  RankingPool pool(CIRCUITS);
  std::vector<CircuitId> ids;
  for (const Circuit& circuit : pool.manager->get_active_circuits()) ids.push_back(circuit.id);
  std::size_t suspects = 0;
  std::size_t excluded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // An answer clears the previous pass's exclusions and back-off; the next attempt, a
    // millisecond later, goes unanswered until it is due (at most 30 s later), while the
    // answer still counts as recent.
    const Instant asked = pool.clock.now();
    pool.clock.advance(1ms);
    const Instant answered = pool.clock.now();
    for (const CircuitId& id : ids) {
      pool.manager->record_route_attempt(id, "peer", asked);
      pool.manager->record_route_acknowledgement(id, "peer", asked, answered, false);
      pool.manager->record_route_attempt(id, "peer", answered);
    }
    pool.clock.advance(30s);
    state.ResumeTiming();
    for (const SuspectRoute& suspect : pool.manager->detect_suspect_routes(pool.clock.now())) {
      ++suspects;
      excluded += suspect.excluded;
    }
  }
  state.counters["suspects_per_pass"] = static_cast<double>(suspects) / static_cast<double>(state.iterations());
  state.counters["excluded_per_pass"] = static_cast<double>(excluded) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DetectSuspectRoutesAllSuspect)->Unit(benchmark::kMillisecond);

struct NoLocalIdentities {
  bool is_local_identity(std::string_view) const { return false; }
  bool first_hop_lost(std::string_view) const { return false; }
  bool is_relay_connected(std::string_view) const { return true; }
};

// Four relays' notices fill the graph to its bound: each relay's record and the peers that
// joined at it, each peer linked both ways with its relay. One peer leaves and, untimed,
// joins again.
void BM_TopologyDepartureOnAFullGraph(benchmark::State& state) {
  using relay_lib::routing::flow_net::MAX_NODES;
  constexpr std::size_t RELAYS = 4;
  platform::ManualClock clock;
  auto manager = CircuitManager::create(relay_lib::circuit::testing::test_config(8), clock);
  const NoLocalIdentities local;
  const auto notice = [&](std::size_t relay, std::string peer, std::uint8_t kind) {
    const topology::ControlProvenance provenance{relay_name(relay), relay_name(relay), false};
    const topology::PeerTopologyEvent event{std::move(peer), "192.0.2.5:4000", std::nullopt, kind, CLIENT_NODE};
    return topology::apply_peer_topology_event(*manager, provenance, event, local);
  };
  for (std::size_t i = 0; i + RELAYS < MAX_NODES; ++i) notice(i % RELAYS, "peer-" + std::to_string(i), topology::JOINED);
  const auto [nodes, edges] =
      manager->read_relay_graph([](const FlowNetwork& graph) { return std::pair(graph.node_count(), graph.edge_count()); });
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t peer = next++ % (MAX_NODES - RELAYS);
    benchmark::DoNotOptimize(notice(peer % RELAYS, "peer-" + std::to_string(peer), topology::LEFT));
    state.PauseTiming();
    notice(peer % RELAYS, "peer-" + std::to_string(peer), topology::JOINED);
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_TopologyDepartureOnAFullGraph)->Unit(benchmark::kMicrosecond);

}  // namespace circuit_bench
