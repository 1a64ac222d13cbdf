// Relay control events and relay candidates on virtual time, without a relay: notices are
// built here and handed over with the sender record classification would give.

#include <gtest/gtest.h>

#include <mutex>

#include "korvane_client_lib/network/engine.hpp"
#include "network/control.hpp"
#include "network/engine_internals.hpp"
#include "new_keys.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "recording_events.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/schema/peer_topology_generated.h"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

using engine_testing::new_identity;
using engine_testing::RecordingEvents;

// The block of a topology notice about `peer`, authored by `relay`.
std::vector<std::uint8_t> notice_block(const std::string& relay, const std::string& peer, std::uint8_t node_type,
                                       std::vector<std::uint8_t> event_id,
                                       const std::string& address = "198.51.100.7:4433") {
  // Two serialisations are nested here: the topology event becomes the data of a block, and the
  // block's own buffer is what the handler gets. A test varies `event_id` to make one notice about
  // a peer differ from another.
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(korvanemesh::topology::CreatePeerTopologyEventDirect(builder, peer.c_str(), node_type,
                                                                      address.c_str(), relay.c_str(), &event_id));
  // The builder owns the memory behind GetBufferPointer, so the bytes are copied into a vector
  // that can be moved into the block.
  std::vector<std::uint8_t> data(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  auto block = relay_lib::block::Block::create(1, {}, relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY, {}, std::move(data),
                                               relay, rt::clock());
  auto serialized = block.serialized_buffer();
  EXPECT_TRUE(serialized.has_value());
  // The pointer pair is a range that the returned vector copies, so the result doesn't depend on
  // `serialized`, which dies here.
  return {serialized->GetBufferPointer(), serialized->GetBufferPointer() + serialized->GetSize()};
}

// An engine with one registered identity, whose listener is `events`. Build it through make()
// inside block_on, because the engine is given rt::current(). Each test awaits the engine's
// shutdown as its last step.
struct EventFixture {
  std::shared_ptr<NetworkEngine> engine;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::string identity;
  // Only an identity string, with no connection behind it. handle() passes it as the relay at the
  // other end of the connection, so a notice counts as that relay's own when `signer` equals it.
  std::string relay = new_identity();

  // The defaults suit tests that hand notices over directly: no configured relays and a null
  // dialer. The candidates test passes both. The identity can only be registered once the engine
  // exists, hence the order.
  static EventFixture make(std::vector<std::string> relays = {}, std::shared_ptr<Dialer> dialer = nullptr) {
    EventFixture fixture;
    EngineConfig config;
    config.relays = std::move(relays);
    config.network = std::make_shared<relay_lib::config::NetworkConfig>();
    config.dialer = std::move(dialer);
    fixture.engine = NetworkEngine::create(std::move(config), rt::current());
    fixture.identity = fixture.engine->register_identity(engine_testing::new_key(), fixture.events);
    return fixture;
  }

  // The result tells whether the command is a control command, not whether the notice took effect:
  // repeated, refused, unauthenticated and undecodable notices give true as well. Tests therefore
  // look at the graph, the sightings and the recorded lines to see what happened.
  bool handle(std::uint16_t command, const std::vector<std::uint8_t>& block, const std::string& signer, bool routed) const {
    return control::handle_control_cmd(command, block, control::SenderRecord{signer, relay, routed},
                                       EngineInternals::peer_sightings(*engine), engine);
  }
  // The node pointer is reduced to a bool inside the callback, so no pointer into the graph
  // outlives the read access.
  bool knows(const std::string& peer) const {
    return engine->circuit_manager()->read_relay_graph(
        [&](const relay_lib::routing::flow_net::FlowNetwork& graph) { return graph.node(peer) != nullptr; });
  }
  // Lines travel through the event dispatcher: wait until they are all in.
  rt::Task<void> settle() const {
    // The flag is a marker queued behind the lines already dispatched, so once it is set they have
    // been delivered. It is shared, because the queued closure may outlive this coroutine if the
    // wait gives up first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    engine->event_dispatcher().dispatch([done] { done->store(true); });
    // Each sleep lets other tasks run. The wait ends after at most 10,000 steps of 1 ms, ten
    // seconds of virtual time, and whatever it uses adds to the sleeps of the test.
    for (int i = 0; i < 10'000 && !done->load(); ++i) co_await rt::sleep(1ms);
  }
};

// Two windows are at work, 5 s for repeats and one minute for announcements. The first notice at 0
// s is announced, its copy is a repeat, the one at 30 s is applied silently, and the one at about
// 91 s is announced again.
TEST(RelayControlEventTest, ArrivalsAreAppliedOnceAndAnnouncedOncePerMinute) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto fixture = EventFixture::make();
    const std::string peer = new_identity();
    // The text stops at "relay=", so it matches whatever relay preview or suffix follows.
    const std::string joined_line = "Peer JOINED: Client " + std::string(identity_preview(peer)) + " addr=198.51.100.7:4433 relay=";

    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(fixture.relay, peer, 0, {1}),
                               fixture.relay, false));
    EXPECT_TRUE(fixture.knows(peer));
    // The graph and the sightings are separate stores, and an applied arrival has to show up in
    // both.
    EXPECT_TRUE(EngineInternals::peer_sightings(*fixture.engine).contains(peer));
    // The same notice again within 5 s is a repeat.
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(fixture.relay, peer, 0, {1}),
                               fixture.relay, false));
    // 30 s lies beyond the 5 s repeat window but inside the announcement minute, so only the
    // second limit can keep this notice quiet.
    co_await rt::sleep(30s);
    // A new notice 30 s later is applied but not announced again.
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(fixture.relay, peer, 0, {2}),
                               fixture.relay, false));
    co_await fixture.settle();
    EXPECT_EQ(fixture.events->count(joined_line), 1u);
    // The status event follows the same per-peer minute as the line: the notice at 30 s adds
    // neither.
    EXPECT_EQ(fixture.events->count<events::engine_status::PeerEvent>(), 1u);
    // 61 s are more than a minute after the last notice as well as after the last announcement, so
    // the result doesn't hinge on which of the two starts the minute.
    co_await rt::sleep(61s);
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(fixture.relay, peer, 0, {3}),
                               fixture.relay, false));
    co_await fixture.settle();
    EXPECT_EQ(fixture.events->count(joined_line), 2u);
    EXPECT_EQ(fixture.events->count<events::engine_status::PeerEvent>(), 2u);

    // Not a control command.
    EXPECT_FALSE(fixture.handle(34, notice_block(fixture.relay, peer, 0, {4}), fixture.relay, false));
    co_await fixture.engine->shutdown();
  }());
}

// A relay decides what its notices say and how many it sends: the lines they cause are
// escaped, limited per call site and say how many were held back, while every notice is
// still applied and reported to the listeners as a status event.
TEST(RelayControlEventTest, NoticeLinesAreEscapedAndLimited) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto fixture = EventFixture::make();
    // Three bursts are sent and one is written, which leaves two bursts to be reported as
    // suppressed further down.
    constexpr std::size_t NOTICES = 3 * events::PEER_LINE_BURST;
    // The address carries a line break, an ESC sequence and U+009B, a control character that takes
    // two bytes in UTF-8. The literal is split after \x9b because a hex escape swallows every hex
    // digit that follows: the 0 of "0m" would become part of it.
    const std::string address = "198.51.100.7:4433\n2024-01-01T00:00:00Z ERROR forged \x1b[2J\xc2\x9b" "0m";
    for (std::size_t i = 0; i < NOTICES; ++i) {
      // Every notice names a new peer, so the per-peer announcement minute never applies and only
      // the limit of the call site can hold lines back. Nothing sleeps in the loop, so the whole
      // series falls on one instant of virtual time.
      EXPECT_TRUE(fixture.handle(
          relay_lib::commands::PEER_JOINED,
          notice_block(fixture.relay, new_identity(), 0, {static_cast<std::uint8_t>(i)}, address),
          fixture.relay, false));
    }
    co_await fixture.settle();
    // The limit covers the log text only: listeners get a status event for each notice, including
    // those whose line was held back.
    EXPECT_EQ(fixture.events->count<events::engine_status::PeerEvent>(), NOTICES);
    EXPECT_EQ(fixture.events->count("Peer JOINED: "), events::PEER_LINE_BURST);
    {
      // The listener appends to `lines` under this lock. The block ends the guard before the next
      // co_await, so the lock isn't held while the coroutine is suspended.
      std::lock_guard guard(fixture.events->lock);
      for (const std::string& line : fixture.events->lines) {
        // This holds for every recorded line, not just the arrivals: a raw line break would let
        // the sender start a line of its own.
        EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
        if (line.starts_with("Peer JOINED: ")) {
          EXPECT_NE(line.find(" addr=198.51.100.7:4433\\n2024-01-01T00:00:00Z ERROR forged \\x1b[2J\\u009b0m relay="),
                    std::string::npos)
              << line;
        }
      }
    }
    // After one interval the call site may write again, and the line that gets through carries the
    // number held back: with NOTICES at three bursts and one burst written, that is two bursts.
    co_await rt::sleep(events::PEER_LINE_INTERVAL);
    const std::string last = new_identity();
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(fixture.relay, last, 0, {200}),
                               fixture.relay, false));
    co_await fixture.settle();
    EXPECT_EQ(fixture.events->count("Peer JOINED: Client " + std::string(identity_preview(last)) +
                                    " addr=198.51.100.7:4433 relay=" + std::string(identity_preview(fixture.relay)) +
                                    " (suppressed=" + std::to_string(NOTICES - events::PEER_LINE_BURST) + ")"),
              1u);
    co_await fixture.engine->shutdown();
  }());
}

// The graph takes only a share of its bound from one relay's notices; arrivals it refuses
// leave no sighting behind, so a relay naming ever new peers cannot grow the sightings,
// while a peer the graph holds keeps its duplicate window and its expiry.
TEST(RelayControlEventTest, RefusedArrivalsLeaveNoSighting) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto fixture = EventFixture::make();
    auto& sightings = EngineInternals::peer_sightings(*fixture.engine);
    const std::string held = new_identity();
    // The block is built once and sent three times, so the later arrivals are byte for byte the
    // same notice.
    const auto held_notice = notice_block(fixture.relay, held, 0, {1});
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, held_notice, fixture.relay, false));
    // Handling is synchronous and virtual time moves only with sleeps, so this is exactly the
    // instant the handler stored and can be compared for equality.
    const platform::Instant first_seen = rt::now();
    EXPECT_EQ(sightings.get(held), std::optional(first_seen));

    // The rest of the relay's share goes to records of its own.
    auto& circuits = *fixture.engine->circuit_manager();
    circuits.write_relay_graph([&](relay_lib::routing::flow_net::FlowNetwork& graph) {
      // `first` is the number of nodes already charged to this relay, the held peer among them.
      // Filling from there up to MAX_NODES_PER_NOTIFIER uses up the share exactly, whatever the
      // first notice has cost.
      const std::size_t used = graph.notice_usage(fixture.relay).first;
      for (std::size_t i = used; i < relay_lib::routing::flow_net::MAX_NODES_PER_NOTIFIER; ++i) {
        // The number in the name keeps the fillers distinct; a repeated id would update a node
        // instead of using up more of the share.
        const auto node = relay_lib::dht::routing::Node::create("filler-" + std::to_string(i), "0.0.0.0", 0,
                                                                relay_lib::dht::routing::CLIENT_NODE, circuits.clock());
        // The second argument names the relay the node is charged to. Writing to the graph
        // directly bypasses the handler, so the fillers leave no sightings and cause no events.
        EXPECT_TRUE(graph.update_node(node, {fixture.relay}));
      }
    });
    // The loop counter also serves as the event id, a single byte, so the number has to stay below
    // 256 for the ids to differ.
    constexpr std::uint8_t REFUSED = 200;
    for (std::uint8_t i = 0; i < REFUSED; ++i) {
      const std::string peer = new_identity();
      EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(fixture.relay, peer, 0, {i}),
                                 fixture.relay, false));
      EXPECT_FALSE(fixture.knows(peer));
    }
    // The one entry is the held peer: 200 refused arrivals have added nothing.
    EXPECT_EQ(sightings.size(), 1u);
    co_await fixture.settle();
    EXPECT_EQ(fixture.events->count<events::engine_status::PeerEvent>(), 1u);

    // The held peer's notice again within 5 s is a repeat; after 5 s it is applied.
    co_await rt::sleep(2s);
    // A repeat leaves the stored time alone. If it renewed the sighting, a relay resending every
    // few seconds would keep the window open and none of its notices would be applied.
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, held_notice, fixture.relay, false));
    EXPECT_EQ(sightings.get(held), std::optional(first_seen));
    // About 6 s have now passed since the first sighting but only 4 s since the repeat, so the
    // notice is applied only because the repeat didn't restart the window. The relay's full share
    // doesn't stop it, since the graph already holds this peer.
    co_await rt::sleep(4s);
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, held_notice, fixture.relay, false));
    EXPECT_EQ(sightings.get(held), std::optional(rt::now()));
    EXPECT_EQ(sightings.size(), 1u);

    // Unseen for more than 7 days, it is forgotten.
    co_await rt::sleep(std::chrono::seconds(STALE_PEER_SECONDS + 1));
    // The age counts from the sighting renewed just above, and the sleep goes one second past the
    // limit.
    fixture.engine->expire_stale_peers();
    EXPECT_TRUE(sightings.empty());
    co_await fixture.engine->shutdown();
  }());
}

// A notice counts only if its signer is the relay of the connection and it did not arrive routed.
// Each of the first two calls breaks one of these conditions and keeps the other.
TEST(RelayControlEventTest, UnauthenticatedNoticesAreLoggedAndIgnored) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto fixture = EventFixture::make();
    const std::string peer = new_identity();
    const std::string stranger = new_identity();
    // Author and signer agree here, so the mismatch with the connection's relay is the only thing
    // wrong.
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(stranger, peer, 0, {1}),
                               stranger, false));
    // The relay's own signature isn't enough once the record is marked as routed.
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(fixture.relay, peer, 0, {2}),
                               fixture.relay, true));
    // Undecodable: dropped without a line.
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_LEFT, {1, 2, 3}, fixture.relay, false));
    co_await fixture.settle();
    // Both notices name the same peer, so one look at the graph covers them both.
    EXPECT_FALSE(fixture.knows(peer));
    // Keys in the lines are previews.
    const std::string relay(identity_preview(fixture.relay));
    EXPECT_EQ(fixture.events->count("SECURITY: ignored PEER_JOINED signed by " + std::string(identity_preview(stranger)) +
                                    " on a connection to " + relay + " (routed=false)"),
              1u);
    EXPECT_EQ(fixture.events->count("SECURITY: ignored PEER_JOINED signed by " + relay + " on a connection to " + relay +
                                    " (routed=true)"),
              1u);
    // Arrival and departure lines both begin with "Peer ", so this also shows that the undecodable
    // departure was not announced.
    EXPECT_EQ(fixture.events->count("Peer "), 0u);
    co_await fixture.engine->shutdown();
  }());
}

TEST(RelayControlEventTest, DeparturesRepeatAfterFiveSecondsAndOwnDeparturesReannounce) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto fixture = EventFixture::make();
    const std::string peer = new_identity();
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_JOINED, notice_block(fixture.relay, peer, 0, {1}),
                               fixture.relay, false));
    const auto left = notice_block(fixture.relay, peer, 0, {9});
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_LEFT, left, fixture.relay, false));
    EXPECT_FALSE(EngineInternals::peer_sightings(*fixture.engine).contains(peer));
    // The sighting is already gone, so the repeat has to be recognised by something other than an
    // entry for the peer there.
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_LEFT, left, fixture.relay, false));
    co_await fixture.settle();
    const std::string left_line = "Peer LEFT: Client " + std::string(identity_preview(peer));
    EXPECT_EQ(fixture.events->count(left_line), 1u);
    // The peer doesn't rejoin in between: once 5 s have passed, a departure is announced even for
    // a peer that has already left.
    co_await rt::sleep(6s);
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_LEFT, left, fixture.relay, false));
    co_await fixture.settle();
    EXPECT_EQ(fixture.events->count(left_line), 2u);

    // A departure of our own identity is stale: announced again instead.
    EXPECT_TRUE(fixture.handle(relay_lib::commands::PEER_LEFT,
                               notice_block(fixture.relay, fixture.identity, 0, {5}), fixture.relay, false));
    co_await fixture.settle();
    EXPECT_EQ(fixture.events->count("Ignoring stale PEER_LEFT for own identity " +
                                    std::string(identity_preview(fixture.identity)) + "; re-announcing"),
              1u);
    co_await fixture.engine->shutdown();
  }());
}

// A dialer whose every address is unknown: each attempt fails before any socket.
struct RefusingDialer final : Dialer {
  // The text turns up again in the ConnectFailed status, where the test looks for it.
  rt::Task<std::expected<void, pool::DialError>> prepare(std::string) override {
    co_return std::unexpected(pool::DialError{pool::DialError::Kind::Dialer, "underlay refused"});
  }
  // The different text gives a wrong turn away: if the engine went on to dial() after a failed
  // prepare(), the status would say "not reached" and the check for "underlay refused" would fail.
  rt::Task<std::expected<QuicClient, pool::DialError>> dial(std::string, QuicConfig) override {
    co_return std::unexpected(pool::DialError{pool::DialError::Kind::Dialer, "not reached"});
  }
};

TEST(RelayCandidatesTest, BackoffCandidatesAndReplenishmentPeriods) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    // The first address is configured twice, and the second is also added to the known relays
    // below, to show that candidates are merged without duplicates: five entries give three
    // candidates.
    auto fixture = EventFixture::make({"198.51.100.1:443", "198.51.100.2:443", "198.51.100.1:443"},
                                      std::make_shared<RefusingDialer>());
    auto& engine = *fixture.engine;
    EngineInternals::known_relays(engine).insert_or_assign("198.51.100.2:443", std::monostate{});
    EngineInternals::known_relays(engine).insert_or_assign("198.51.100.3:443", std::monostate{});
    auto candidates = engine.build_relay_candidates();
    // Sorting leaves the order of the candidates out of the comparison.
    std::sort(candidates.begin(), candidates.end());
    EXPECT_EQ(candidates, (std::vector<std::string>{"198.51.100.1:443", "198.51.100.2:443", "198.51.100.3:443"}));

    // A configured relay's Path failures are capped at path_cap_configured, another's at
    // path_cap_other, a Relay failure at relay_cap (all 30 s here): six failures give 30 s.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(engine.record_relay_failure("198.51.100.3:443", backoff::RelayFailureKind::Relay), static_cast<std::uint32_t>(i + 1));
    // No time passes between the sixth failure and this call, so the remainder is the full capped
    // delay.
    EXPECT_EQ(engine.backoff_remaining("198.51.100.3:443"), std::optional<platform::Duration>(30s));
    EXPECT_FALSE(engine.backoff_remaining("198.51.100.9:443").has_value());
    // A network change forgets Path failures only.
    engine.record_relay_failure("198.51.100.2:443", backoff::RelayFailureKind::Path);
    // This also sets the stage for the replenishment below: the first two relays are free to be
    // tried, and the third stays in back-off.
    engine.reset_path_failure_backoff();
    EXPECT_FALSE(engine.backoff_remaining("198.51.100.2:443").has_value());
    EXPECT_TRUE(engine.backoff_remaining("198.51.100.3:443").has_value());

    // No relay connected: a step every 5 s at most; candidates in back-off are skipped.
    std::optional<platform::Instant> last_run;
    const platform::Instant start = rt::now();
    // An empty `last_run` means the step is due at once. The call stores the current time in it
    // and returns when the next step may run, 5 s later.
    EXPECT_EQ(NetworkEngine::replenish_connections(fixture.engine, last_run), std::optional(start + 5s));
    EXPECT_EQ(last_run, std::optional(start));
    co_await rt::sleep(1s);
    // After 1 s the step isn't due: the same deadline comes back and `last_run` is untouched, so
    // calling early doesn't push the next step further away.
    EXPECT_EQ(NetworkEngine::replenish_connections(fixture.engine, last_run), std::optional(start + 5s));
    EXPECT_EQ(last_run, std::optional(start));
    co_await fixture.settle();
    // The one picked relay failed in the dialer's prepare, as a Path failure.
    EXPECT_EQ(fixture.events->count("[" + engine.instance_tag() + "] Relays: 0/1. Connecting 1 available relay(s)"), 1u);
    // One attempt, although two candidates were free and the function ran twice: the target is one
    // relay, and the early second call started nothing.
    EXPECT_EQ(fixture.events->count("Connecting to relay: "), 1u);
    EXPECT_EQ(fixture.events->count("Connection to "), 1u);
    EXPECT_EQ(fixture.events->count("Failed to connect "), 1u);
    {
      std::lock_guard guard(fixture.events->lock);
      const bool connect_failed = std::any_of(fixture.events->statuses.begin(), fixture.events->statuses.end(),
                                              [](const events::EngineStatus& status) {
                                                const auto* failed = std::get_if<events::engine_status::ConnectFailed>(&status);
                                                return failed != nullptr && failed->error == "underlay refused";
                                              });
      EXPECT_TRUE(connect_failed);
    }
    co_await fixture.engine->shutdown();
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network
