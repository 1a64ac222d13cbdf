#pragma once
// Network engines attached to test relays over loopback QUIC: a host and a device engine,
// each with one identity, a recording listener and a recording live sink, started the way
// the VPN service starts its engine.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../engine/recording_events.hpp"
#include "korvane_client_lib/network/engine.hpp"
#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "network/engine_internals.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_relay/network_config.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network::mesh_testing {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: a loaded machine under a sanitizer is slow, and these wait for events.
inline constexpr platform::Duration EVENT_LIMIT = 90s;

using engine_testing::RecordingEvents;

struct RecordingSink final : LivePayloadSink {
  void deliver(receiver::live::LivePayload payload) override {
    std::lock_guard guard(lock);
    delivered.push_back(std::move(payload));
  }
  std::size_t size() const {
    std::lock_guard guard(lock);
    return delivered.size();
  }
  mutable std::mutex lock;
  std::vector<receiver::live::LivePayload> delivered;
};

// What a test may choose beyond the VPN service's start: a messaging engine, the
// identity's key, a payload cipher on the receive path, longer circuits, pings, the
// transport bound, the back-off and the live receive order's hold.
struct MemberOptions {
  EngineProfile profile = EngineProfile::LiveOnly;
  std::shared_ptr<const relay_lib::crypto::SigningKey> key;
  std::shared_ptr<const relay_lib::crypto::SymmetricCipher> payload_cipher;
  // Above 1, maintenance plans circuits through linked test relays.
  std::size_t max_hops = 1;
  // Pings after the first every so many seconds; 0: none.
  std::uint64_t ping_interval_seconds = 0;
  // How long a relay's dial may take, and keep-alives so that a connection outlives it.
  std::uint64_t transport_bound_ms = 15'000;
  std::uint64_t keep_alive_ms = 0;
  // Back-off of an address after failed attempts.
  backoff::RelayBackoffPolicy backoff{};
  // How long a live payload waits for those its sender sealed before it.
  receiver::live::OrderHold live_order_hold{};
};

// The tests' network configuration with the options' transport bound (the QUIC idle
// timeout, which also bounds a relay's dial), keep-alives and later pings, maintenance every
// second and the first ping after one second.
inline std::shared_ptr<NetworkConfig> mesh_network_config(const MemberOptions& options = {}) {
  auto config = test_relay::test_network_config();
  config->routing.maintenance_interval_seconds = 1;
  config->routing.first_ping_delay_seconds = 1;
  config->routing.relay_ping_interval_seconds = options.ping_interval_seconds;
  config->quic.idle_timeout_ms = options.transport_bound_ms;
  config->quic.keep_alive_interval_ms = options.keep_alive_ms;
  return config;
}

// One engine with one identity, started as the VPN service starts it.
struct MeshMember {
  std::shared_ptr<NetworkEngine> engine;
  std::string identity;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  static MeshMember start(std::vector<std::string> relays, std::shared_ptr<Dialer> dialer = nullptr,
                          std::size_t target_relays = 1, MemberOptions options = {}) {
    MeshMember member;
    EngineConfig config;
    config.relays = std::move(relays);
    config.maintenance_interval = 1s;
    config.network = mesh_network_config(options);
    config.backoff = options.backoff;
    config.target_relays = target_relays;
    config.dialer = std::move(dialer);
    config.profile = options.profile;
    config.payload_cipher = std::move(options.payload_cipher);
    config.live_order_hold = options.live_order_hold;
    member.engine = NetworkEngine::create(std::move(config), rt::current());
    member.engine->set_hop_range(1, options.max_hops);
    auto key = options.key ? std::move(options.key)
                           : std::make_shared<const relay_lib::crypto::SigningKey>(
                                 relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
    member.identity = member.engine->register_identity(std::move(key), member.events);
    EXPECT_TRUE(member.engine->register_live_sink(
        member.identity, member.sink,
        std::make_shared<const AccessController>(AccessController::from_config({}))));
    NetworkEngine::start_maintenance(member.engine);
    NetworkEngine::announce_identity(member.engine, member.identity);
    return member;
  }

  bool connected() const {
    return engine->connected_relay_count() > 0 && !EngineInternals::pending_announcements(*engine).contains(identity);
  }
};

// Polls `condition` every 20 ms until it holds or the limit passes; whether it held.
// A template, so that the condition is no class temporary with a destructor inside the
// caller's co_await expression.
template <class Condition>
rt::Task<bool> eventually(Condition condition, platform::Duration limit = EVENT_LIMIT) {
  const platform::Instant end = rt::now() + limit;
  for (;;) {
    if (condition()) co_return true;
    if (rt::now() >= end) co_return false;
    co_await rt::sleep(20ms);
  }
}

// A circuit verified again while a packet is being built retires the hop sessions it was
// prepared on (before or during its proof of work), and that packet fails with the retirement
// text, as a caller's next packet would not; so such a packet is made again (a few times).
inline bool hop_sessions_retired(const EngineError& error) {
  const std::string text = error.message();
  return text.find("Circuit sessions are retired") != std::string::npos ||
         text.find("Circuit sessions were invalidated during mining") != std::string::npos;
}

// One live packet from `from` to `to`.
inline rt::Task<std::expected<relay_lib::circuit::CircuitId, EngineError>> send_live(const MeshMember& from,
                                                                                   const MeshMember& to,
                                                                                   std::vector<std::uint8_t> payload) {
  for (int attempt = 1;; ++attempt) {
    auto sending = peer_sessions::send_live_session(*from.engine, from.identity, to.identity, payload);
    auto sent = co_await std::move(sending);
    if (sent || !hop_sessions_retired(sent.error()) || attempt == 5) co_return sent;
  }
}

// One live packet from `from` to `to`, prepared and not sent.
inline rt::Task<std::expected<peer_sessions::PreparedLiveSession, EngineError>> prepare_live(
    const MeshMember& from, const MeshMember& to, std::vector<std::uint8_t> payload) {
  for (int attempt = 1;; ++attempt) {
    auto preparing = peer_sessions::prepare_live_session(*from.engine, from.identity, to.identity, payload);
    auto prepared = co_await std::move(preparing);
    if (prepared || !hop_sessions_retired(prepared.error()) || attempt == 5) co_return prepared;
  }
}

inline std::string address_text(const veltra_proto::SocketAddress& address) { return veltra_proto::to_string(address); }

inline void in_runtime(std::function<rt::Task<void>()> body) {
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on(body());
}

// Whether each member's relay graph holds the other identity, as the relays' JOINED
// notices teach it.
inline bool learned_each_other(const MeshMember& a, const MeshMember& b) {
  const auto knows = [](const MeshMember& member, const std::string& peer) {
    return member.engine->circuit_manager()->read_relay_graph(
        [&](const relay_lib::routing::flow_net::FlowNetwork& graph) { return graph.node(peer) != nullptr; });
  };
  return knows(a, b.identity) && knows(b, a.identity);
}

// The test relays of a test and the engines started on them.
class MeshWorld {
 public:
  // The relays in the order they started.
  test_relay::TestRelay& relay(std::size_t index = 0) const { return *relays_.at(index); }

  // Starts one more test relay; null after a failure.
  test_relay::TestRelay* add_relay(test_relay::TestRelayOptions options = {}) {
    auto started = test_relay::TestRelay::start(std::move(options));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (!started) return nullptr;
    relays_.push_back(std::move(*started));
    return relays_.back().get();
  }

  // An engine attached to `relay`, started as the VPN service starts it.
  MeshMember& join(const test_relay::TestRelay& relay, MemberOptions options = {}) {
    members_.push_back(MeshMember::start({address_text(relay.address())}, nullptr, 1, std::move(options)));
    return members_.back();
  }

  // Every engine shut down in the order it joined; none may leave a task behind.
  rt::Task<void> shut_down() {
    for (MeshMember& member : members_) co_await member.engine->shutdown();
    for (MeshMember& member : members_) EXPECT_EQ(member.engine->task_tracker().size(), 0u) << member.identity;
  }

 private:
  std::vector<std::unique_ptr<test_relay::TestRelay>> relays_;
  std::deque<MeshMember> members_;  // joined members keep their place
};

// Host and device of `with_two_members`.
struct TwoMemberOptions {
  MemberOptions host;
  MemberOptions device;
  // The device attaches to a second test relay, linked to the host's.
  bool linked_relays = false;
  // The (first) relay's configuration; a random identity with the defaults when none.
  std::optional<test_relay::RelayConfig> relay_config;
};

namespace mesh_detail {

template <typename Body>
rt::Task<void> run_on_relay(Body body) {
  MeshWorld world;
  test_relay::TestRelay* relay = world.add_relay();
  if (relay != nullptr) {
    auto running = body(world, *relay);
    co_await std::move(running);
  }
  auto closing = world.shut_down();
  co_await std::move(closing);
}

template <typename Body>
rt::Task<void> meet_and_run(MeshWorld& world, MeshMember& host, MeshMember& device, Body& body) {
  CO_ASSERT_TRUE(co_await eventually([&] { return host.connected() && device.connected(); }));
  CO_ASSERT_TRUE(co_await eventually([&] { return learned_each_other(host, device); }));
  auto running = body(world, host, device);
  co_await std::move(running);
}

template <typename Body>
rt::Task<void> run_two_members(TwoMemberOptions options, Body body) {
  MeshWorld world;
  test_relay::TestRelayOptions relay_options;
  relay_options.config = std::move(options.relay_config);
  test_relay::TestRelay* host_relay = world.add_relay(std::move(relay_options));
  test_relay::TestRelay* device_relay = options.linked_relays ? world.add_relay() : host_relay;
  if (host_relay != nullptr && device_relay != nullptr) {
    if (device_relay != host_relay) test_relay::TestRelay::link(*host_relay, *device_relay);
    MeshMember& host = world.join(*host_relay, std::move(options.host));
    MeshMember& device = world.join(*device_relay, std::move(options.device));
    auto running = meet_and_run(world, host, device, body);
    co_await std::move(running);
  }
  auto closing = world.shut_down();
  co_await std::move(closing);
}

}  // namespace mesh_detail

// In a runtime of its own: a test relay, then `body(world, relay)`, a coroutine that starts
// the engines it needs with `world.join`; at the end every engine is shut down and must
// leave no task behind.
template <typename Body>
void with_mesh_relay(Body body) {
  in_runtime([&body]() { return mesh_detail::run_on_relay(std::move(body)); });
}

// In a runtime of its own: a test relay (two linked ones with `options.linked_relays`, the
// host on the first and the device on the second), a host and a device engine on it, both
// connected and each with the other in its relay graph; then `body(world, host, device)`,
// a coroutine; at the end both engines are shut down and must leave no task behind.
template <typename Body>
void with_two_members(TwoMemberOptions options, Body body) {
  in_runtime([&]() { return mesh_detail::run_two_members(std::move(options), std::move(body)); });
}
template <typename Body>
void with_two_members(Body body) {
  with_two_members(TwoMemberOptions{}, std::move(body));
}

}  // namespace korvane_client_lib::network::mesh_testing
