// The maintenance loop's owner-facing lines, on virtual time and without a relay: the
// "Discovery State" line every tenth run, circuits removed for want of a live first relay,
// suspect routes, and the maintenance report with its listener-callback counts.

#include <gtest/gtest.h>

#include <atomic>

#include "korvane_client_lib/network/engine.hpp"
#include "network/scheduler.hpp"
#include "new_keys.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "recording_events.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using engine_testing::new_identity;
using engine_testing::RecordingEvents;
using relay_lib::circuit::CircuitId;
using relay_lib::circuit::InsertionKind;
using relay_lib::dht::routing::Node;

// An engine with one registered identity whose listener records the lines. It has to be
// constructed inside block_on, because the constructor passes rt::current() to the engine.
struct LinesFixture {
  // Kept as a member because the engine and the MaintenanceState of a test must be built from the
  // same configuration.
  std::shared_ptr<const NetworkConfig> network = std::make_shared<NetworkConfig>();
  std::shared_ptr<NetworkEngine> engine;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::string identity;

  LinesFixture() {
    EngineConfig config;
    config.network = network;
    engine = NetworkEngine::create(std::move(config), rt::current());
    identity = engine->register_identity(engine_testing::new_key(), events);
  }

  // The engine's lines begin with its instance tag, so the expected texts need it too. With only
  // the start of a line as `rest`, the result counts the lines of that kind.
  std::string tagged(std::string_view rest) const { return "[" + engine->instance_tag() + "] " + std::string(rest); }

  // Every line queued so far has reached the listener.
  rt::Task<void> settle() const {
    auto done = std::make_shared<std::atomic<bool>>(false);
    engine->event_dispatcher().dispatch([done] { done->store(true); });
    for (int i = 0; i < 10'000 && !done->load(); ++i) co_await rt::sleep(1ms);
    // A marker still missing after ten seconds of virtual time is reported here, and not as a
    // puzzling wrong count in the test that called.
    EXPECT_TRUE(done->load());
  }

  // All relays share one address, since nothing here connects to them; the id alone tells them
  // apart.
  Node relay(const std::string& id) const { return Node::create(id, "192.0.2.1", 443, relay_lib::dht::routing::RELAY_NODE); }
  Node client(const std::string& id) const {
    return Node::create(id, "0.0.0.0", 0, relay_lib::dht::routing::CLIENT_NODE);
  }
  // A circuit of this identity through the given relays, verified for it when asked.
  CircuitId circuit(const std::vector<std::string>& relays, bool verified) const {
    // The path starts with the identity itself, so the first entry of `relays` becomes the first
    // hop.
    relay_lib::circuit::NodePath path{client(identity)};
    for (const auto& id : relays) path.push_back(relay(id));
    auto id = engine->circuit_manager()->add_circuit_inner(std::move(path), InsertionKind::planned(false));
    EXPECT_TRUE(id);
    if (id && verified) engine->circuit_manager()->mark_verified_for(*id, identity);
    // GoogleTest's fatal assertions need a void function, so a failed insertion is only recorded
    // above, and a newly generated id stands in to give the caller a value.
    return id.value_or(CircuitId::generate());
  }
};

TEST(MaintenanceLinesTest, DiscoveryStateIsLoggedEveryTenthRunWhileBelowTarget) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    LinesFixture fixture;
    // One state is passed to all 25 runs, so whatever they carry over survives from one to the
    // next.
    scheduler::MaintenanceState state(*fixture.network);
    const std::string line = fixture.tagged("Discovery State: Relays=0, Circuits=0/3");
    for (std::size_t run = 1; run <= 25; ++run) {
      auto running = scheduler::run_maintenance(fixture.engine, state);
      co_await std::move(running);
      co_await fixture.settle();
      // Integer division gives the expected count: 0 for runs 1 to 9, 1 for runs 10 to 19 and 2
      // from run 20 on. Checking after each run pins down the run that writes the line, not just
      // the total.
      EXPECT_EQ(fixture.events->count("[" + fixture.engine->instance_tag() + "] Discovery State: "), run / 10) << run;
    }
    std::lock_guard guard(fixture.events->lock);
    // The loop counted by the start of the line; this compares whole lines, so both must show no
    // relays and 0 of 3 circuits.
    EXPECT_EQ(std::count(fixture.events->lines.begin(), fixture.events->lines.end(), line), 2);
  }());
}

TEST(MaintenanceLinesTest, CircuitsWithoutALiveFirstRelayAreRemovedWithALine) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    LinesFixture fixture;
    const std::string first = new_identity();
    // No relay is connected, so neither first hop is live. The three circuits cover a verified
    // one, a longer one sharing its first relay and one through another relay: being verified
    // doesn't save a circuit.
    fixture.circuit({first}, true);
    fixture.circuit({first, new_identity()}, false);
    fixture.circuit({new_identity()}, false);
    fixture.engine->maintain_circuit_pool(fixture.engine->identity_keys());
    fixture.engine->maintain_circuit_pool(fixture.engine->identity_keys());  // nothing left to remove
    co_await fixture.settle();
    EXPECT_TRUE(fixture.engine->circuit_manager()->get_active_circuits().empty());
    // Counting by the start alone shows that the three removals share one line and that the second
    // call, with nothing to remove, wrote none.
    EXPECT_EQ(fixture.events->count(fixture.tagged("Removed ")), 1u);
    EXPECT_EQ(fixture.events->count(fixture.tagged("Removed 3 circuit(s) without a live first-hop relay")), 1u);
  }());
}

// A route whose attempt went unanswered: whether it stays depends on whether the peer's
// verified alternative answered lately.
TEST(MaintenanceLinesTest, SuspectRoutesNameCircuitTargetAndWhatHappensToTheRoute) {
  struct SuspectCase {
    std::string name;
    bool alternative_answered;  // within the last 30 s
    platform::Duration unanswered_for;
    std::string ending;
  };
  const std::vector<SuspectCase> cases = {
      {"no answer over the alternative lately: the route stays", false, 3s,
       "no verified alternative; keeping the route and re-verifying it"},
      {"the alternative answered: the peer moves off the suspect", true, 6s,
       "rerouting to a verified alternative until it re-verifies"},
  };
  // Each case gets its own runtime and engine, so lines and route records of one can't count in
  // the other.
  for (const SuspectCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::current_thread({.virtual_time = true});
    // The case is passed by reference into the coroutine. That holds because `cases` outlives
    // block_on, which returns only when the coroutine has finished.
    runtime.block_on([](const SuspectCase& c) -> rt::Task<void> {
      LinesFixture fixture;
      auto manager = fixture.engine->circuit_manager();
      // The peer is attached to relay x; a second circuit reaches x through y.
      const std::string x = new_identity();
      const std::string y = new_identity();
      const std::string peer = new_identity();
      // The peer is joined to x alone, in both directions, so a circuit can serve it only by
      // ending at x.
      manager->write_relay_graph([&](relay_lib::routing::flow_net::FlowNetwork& graph) {
        graph.update_node(fixture.relay(x));
        graph.update_node(fixture.relay(y));
        graph.update_node(fixture.client(peer));
        graph.add_edge(peer, x, relay_lib::routing::flow_net::EDGE_CAPACITY, 10);
        graph.add_edge(x, peer, relay_lib::routing::flow_net::EDGE_CAPACITY, 10);
      });
      for (const auto& relay : {x, y}) {
        CO_ASSERT_TRUE(manager->relay_difficulties().observe_relay_difficulty(
            relay, relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY, 16'384));
      }
      // Both circuits end at x and are verified, but they start with different relays, which makes
      // the longer one an alternative for the same peer.
      const CircuitId suspect = fixture.circuit({x}, true);
      const CircuitId alternative = fixture.circuit({y, x}, true);
      // The line shows only the first eight characters of the circuit id and of the peer id.
      const std::string circuit_preview(suspect.view().substr(0, 8));
      const std::string peer_preview = peer.substr(0, 8);

      // The answer is recorded before the wait, so it is 6 s old when the report runs, well within
      // the 30 s that count as lately. In the other case the alternative is just as verified but
      // has no answer to show.
      if (c.alternative_answered) manager->record_route_acknowledgement(alternative, peer, rt::now(), rt::now(), false);
      manager->record_route_attempt(suspect, peer, rt::now());
      // Both waits, 3 s and 6 s, are long enough to exceed the acknowledgement timeout, as each
      // case expects the line.
      co_await rt::sleep(c.unanswered_for);
      fixture.engine->report_suspect_routes();
      co_await fixture.settle();
      EXPECT_EQ(fixture.events->count(fixture.tagged("ROUTE SUSPECT: circuit " + circuit_preview + " to " +
                                                     peer_preview + " exceeded its acknowledgement timeout; " +
                                                     c.ending)),
                1u);
      // One suspect line in total: the alternative, over which no attempt is outstanding, isn't
      // reported.
      EXPECT_EQ(fixture.events->count(fixture.tagged("ROUTE SUSPECT: ")), 1u);
    }(c));
  }
}

TEST(MaintenanceLinesTest, TheReportCountsFailedVerificationsAndFailedListenerCallbacks) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    LinesFixture fixture;
    // All callbacks so far succeeded: no callback line.
    fixture.engine->report_circuit_maintenance();
    co_await fixture.settle();
    EXPECT_EQ(fixture.events->count(fixture.tagged(
                  "Maintenance: 0 active authenticated circuits, 0 failed verification(s) since last report")),
              1u);
    // The callback line is left out while both counts are zero.
    EXPECT_EQ(fixture.events->count(fixture.tagged("Listener callbacks ")), 0u);
    EXPECT_EQ(fixture.events->count<events::engine_status::Maintenance>(), 1u);

    // The listener's status callback throws: each report's own status fails, which the next
    // report counts, and the counts are cumulative.
    fixture.events->fail_status = true;
    for (int report = 0; report < 3; ++report) {
      fixture.engine->report_circuit_maintenance();
      // The callback fails when the dispatcher delivers the status, not when the report is made.
      // Without this wait the next report could be written before the failure has been counted.
      co_await fixture.settle();
    }
    // The three reports trace as follows: the first finds no failure yet and writes no callback
    // line, the second reports failed=1 and the third failed=2. The third's own failure would only
    // show in a fourth report, hence two lines below.
    EXPECT_EQ(fixture.events->count(fixture.tagged("Listener callbacks dropped=0 failed=1")), 1u);
    EXPECT_EQ(fixture.events->count(fixture.tagged("Listener callbacks dropped=0 failed=2")), 1u);
    EXPECT_EQ(fixture.events->count(fixture.tagged("Listener callbacks ")), 2u);
    // One report before the failures and three after: the recorder counts a status even when its
    // callback then throws.
    EXPECT_EQ(fixture.events->count<events::engine_status::Maintenance>(), 4u);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network
