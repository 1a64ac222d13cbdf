#pragma once
// The receive path's host in tests: a relay-client stack attached to a test relay over
// loopback QUIC stands for the engine's identity registry and peer-session side, a test
// delivery host for the application listeners, and the rest (log, shutdown, receive
// tasks, access lists, stream cache, relay control events) is kept here and recorded.
//
//   auto world = co_await ReceiveWorld::start();     // relay, host stack (streams left to us), device
//   world->start_receive_task();                     // the receive task on the host's connection
//   co_await world->device->send_live(world->host->identity(), payload);

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../delivery/delivery_host_fake.hpp"
#include "client_stack/client_stack.hpp"
#include "korvane_client_lib/events/peer_lines.hpp"
#include "korvane_client_lib/identity_preview.hpp"
#include "korvane_client_lib/network/receiver/host.hpp"
#include "korvane_client_lib/schema/data_packet_generated.h"
#include "network/receiver/receiver.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/aes_cipher.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/mining/producer.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::receiver::testing {

namespace rt = platform::runtime;

// An encoded data packet: its type, data and call signal.
inline std::vector<std::uint8_t> data_packet(std::uint8_t type, std::vector<std::uint8_t> data,
                                             std::uint8_t signal = 0, bool video = false) {
  flatbuffers::FlatBufferBuilder builder;
  auto vector = builder.CreateVector(data);
  korvanemesh::packet::DataPacketBuilder table(builder);
  table.add_packet_type(type);
  table.add_data(vector);
  table.add_signal_type(static_cast<korvanemesh::packet::SignalType>(signal));
  table.add_signal_video(video);
  builder.Finish(table.Finish());
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}
using namespace std::chrono_literals;
using client_stack::ClientStack;

// Keeps what it is given, in order.
struct CollectingSink final : live::LivePayloadSink {
  void deliver(live::LivePayload payload) override {
    std::lock_guard guard(lock);
    delivered.push_back(std::move(payload));
    changed.notify_waiters();
  }
  std::size_t count() const {
    std::lock_guard guard(lock);
    return delivered.size();
  }
  mutable std::mutex lock;
  std::vector<live::LivePayload> delivered;
  rt::Notify changed;
};

class TestReceiveHost final : public ReceiveHost {
 public:
  TestReceiveHost(std::shared_ptr<ClientStack> stack, std::shared_ptr<delivery::testing::FakeHost> delivery)
      : stack_(std::move(stack)), delivery_(std::move(delivery)) {
    delivery_->local = delivery::testing::Identity{stack_->signing_key(), stack_->identity()};
    (void)cache_.register_identity(stack_->identity());
  }

  std::optional<ReceiverIdentity> receiver_identity(std::string_view identity) const override {
    {
      std::lock_guard guard(lock_);
      if (auto found = others_.find(std::string(identity)); found != others_.end()) {
        return ReceiverIdentity{found->second.signing_key, found->second.peer_sessions, found->second.download_pacing,
                                found->second.active.subscribe()};
      }
    }
    auto registered = stack_->registered_identity(identity);
    if (!registered) return std::nullopt;
    return ReceiverIdentity{std::make_shared<const relay_lib::crypto::SigningKey>(registered->signing_key),
                            registered->peer_sessions, stack_->bandwidth().download, std::move(registered->live)};
  }
  std::optional<IdentityReceiveState> identity_receive_state(const IdentityViews& views,
                                                             std::string_view identity) const override {
    auto registered = stack_->registered_identity(identity);
    if (!registered) return std::nullopt;
    auto view = views.get(identity);
    if (!view || view->peer_sessions.get() != registered->peer_sessions.get()) return std::nullopt;
    std::lock_guard guard(lock_);
    return IdentityReceiveState{std::move(*view), access_, sink};
  }
  void notify_log(std::string line) override {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
    changed_.notify_waiters();
  }
  // Every line is kept unless the test limits peer lines as the engine does.
  void notify_peer_log(std::string line, const std::source_location& site = std::source_location::current()) override {
    if (peer_lines) {
      if (auto admitted = peer_lines->admit(std::move(line), site)) notify_log(std::move(*admitted));
      return;
    }
    notify_log(std::move(line));
  }
  rt::watch::Receiver<bool> subscribe_shutdown() const override { return shutdown_.subscribe(); }
  const rt::TaskTracker& task_tracker() const override { return tracker_; }
  void track_receiver_task(rt::Task<void> task) override {
    std::lock_guard guard(lock_);
    while (receive_tasks_.try_join_next()) {
    }
    receive_tasks_.spawn(std::move(task));
  }
  std::shared_ptr<const AccessController> default_access() const override {
    std::lock_guard guard(lock_);
    return access_;
  }
  stream::cache::StreamCache& stream_cache() override { return cache_; }
  bool live_only() const override { return false; }
  std::expected<void, client::ClientError> report_bandwidth_assignment(std::string_view identity,
                                                                       const RelayClient&) override {
    notify_log("(bandwidth assignment for " + std::string(identity_preview(identity)) + ")");
    return {};
  }
  bool handle_control_cmd(const RelayControlEvent& event) override {
    notify_log("(relay event " + std::to_string(event.cmd) + ")");
    return true;
  }
  void learn_sender_attachment(const RelayClient&, std::string_view sender) override {
    notify_log("(attached " + std::string(identity_preview(sender)) + ")");
  }
  peer_sessions::PeerSessionHost& peer_session_host() override { return *stack_; }
  std::shared_ptr<delivery::DeliveryHost> delivery_host() override { return delivery_; }

  // ---- what a test sets and reads ----
  // Registers (or registers again) an identity besides the stack's; the earlier
  // registration's active flag turns false.
  std::shared_ptr<PeerSessionManager> register_other(const std::string& identity,
                                                     const relay_lib::crypto::SigningKey& key) {
    auto sessions = PeerSessionManager::create(key, rt::clock()).value();
    std::lock_guard guard(lock_);
    if (auto found = others_.find(identity); found != others_.end()) found->second.active.send(false);
    others_.insert_or_assign(identity, OtherIdentity{std::make_shared<const relay_lib::crypto::SigningKey>(key), sessions,
                                                     std::make_shared<download_pacing::DownloadPacingBudget>(rt::clock()),
                                                     rt::watch::channel(true).first});
    return sessions;
  }
  void unregister_other(const std::string& identity) {
    std::lock_guard guard(lock_);
    if (auto found = others_.find(identity); found != others_.end()) {
      found->second.active.send(false);
      others_.erase(found);
    }
  }
  void set_access(const relay_lib::config::AccessControlConfig& config) {
    std::lock_guard guard(lock_);
    access_ = std::make_shared<const AccessController>(AccessController::from_config(config));
  }
  void shut_down() { shutdown_.send(true); }
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }
  // Waits (at most two minutes) until a line that starts with `prefix` has been logged.
  // The caller keeps the text alive (a literal, or a named local).
  rt::Task<bool> wait_for_line(std::string_view prefix) {
    const auto limit = rt::now() + 120s;
    for (;;) {
      auto notified = changed_.notified();
      notified.enable();
      for (const auto& line : lines()) {
        if (line.starts_with(prefix)) co_return true;
      }
      if (!(rt::now() < limit)) co_return false;
      (void)co_await rt::timeout_at(limit, std::move(notified));
    }
  }
  std::size_t lines_starting(std::string_view prefix) const {
    std::size_t found = 0;
    for (const auto& line : lines()) found += line.starts_with(prefix) ? 1 : 0;
    return found;
  }
  rt::Task<void> stop_tasks() {
    rt::JoinSet<void> tasks;
    {
      std::lock_guard guard(lock_);
      tasks = std::move(receive_tasks_);
    }
    co_await tasks.shutdown();
  }

  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  // Set before the receive task starts.
  std::unique_ptr<events::PeerLineLimits> peer_lines;

 private:
  struct OtherIdentity {
    std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key;
    std::shared_ptr<PeerSessionManager> peer_sessions;
    std::shared_ptr<download_pacing::DownloadPacingBudget> download_pacing;
    rt::watch::Sender<bool> active;
  };

  std::shared_ptr<ClientStack> stack_;
  std::shared_ptr<delivery::testing::FakeHost> delivery_;
  stream::cache::StreamCache cache_;
  rt::TaskTracker tracker_;
  rt::watch::Sender<bool> shutdown_ = rt::watch::channel(false).first;
  mutable std::mutex lock_;
  std::shared_ptr<const AccessController> access_ =
      std::make_shared<const AccessController>(AccessController::from_config(relay_lib::config::AccessControlConfig{}));
  std::vector<std::string> lines_;
  rt::Notify changed_;
  rt::JoinSet<void> receive_tasks_;
  std::map<std::string, OtherIdentity> others_;
};

// A payload cipher that decrypts nothing, so every message is classified as it arrived, and
// keeps the session envelopes among them: the live packets the relay delivered.
struct ArrivalRecorder final : relay_lib::crypto::SymmetricCipher {
  std::expected<std::vector<std::uint8_t>, relay_lib::crypto::CryptoError> decrypt(
      platform::ByteView message) const override {
    auto session = relay_lib::api::SessionEnvelopeRef::from_bytes(message);
    if (session && *session) {
      std::lock_guard guard(lock);
      live_packets.emplace_back(message.begin(), message.end());
    }
    return std::unexpected(relay_lib::crypto::CryptoError::Kind::CiphertextTooShort);
  }
  std::vector<std::vector<std::uint8_t>> recorded() const {
    std::lock_guard guard(lock);
    return live_packets;
  }
  mutable std::mutex lock;
  mutable std::vector<std::vector<std::uint8_t>> live_packets;
};

// A plain envelope signed by `key`, to `target`, whose block carries `data`.
inline rt::Task<std::vector<std::uint8_t>> plain_envelope(const relay_lib::crypto::SigningKey& key, std::optional<std::string> target, std::vector<std::uint8_t> data,
                               std::optional<std::uint16_t> cmd, std::optional<std::uint32_t> ttl) {
  const std::string author = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  auto block = relay_lib::block::Block::create(0, relay_lib::block::Bytes(32, 0), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                               {}, std::move(data), author);
  auto packing =
      relay_lib::mining::producer::mine_and_pack(key, std::move(block), std::move(target), cmd, ttl);
  auto packed = co_await std::move(packing);
  EXPECT_TRUE(packed);
  co_return packed ? std::move(*packed) : std::vector<std::uint8_t>{};
}

// A plain envelope to `target` whose block claims `difficulty` without any work done: its
// nonce is 0, whatever the claim.
inline std::vector<std::uint8_t> unmined_envelope(const relay_lib::crypto::SigningKey& key,
                                                  std::string target, std::vector<std::uint8_t> data,
                                                  relay_lib::pow::Difficulty difficulty) {
  const std::string author = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  auto block = relay_lib::block::Block::create(0, relay_lib::block::Bytes(32, 0), difficulty, {},
                                               std::move(data), author);
  block.nonce = 0;
  const auto hash = block.compute_hash();
  const relay_lib::block::MinedBlock unmined{std::move(block), 0, hash, std::nullopt};
  auto packed = relay_lib::api::Packager::pack_block(key, true, unmined, target, std::nullopt, false, 60);
  EXPECT_TRUE(packed) << relay_lib::api::to_string(packed.error());
  return packed ? std::move(*packed) : std::vector<std::uint8_t>{};
}

// A normal difficulty of one pass over `m_cost` KiB at one zero bit: cheap to mine, and one
// hash costs m_cost to check.
inline relay_lib::pow::Difficulty one_pass(std::uint32_t m_cost) {
  return relay_lib::pow::Difficulty{1, m_cost, 1, 1, 32, 0, 0, relay_lib::pow::PowMode::Normal};
}

inline relay_lib::bandwidth::BandwidthAssignment assignment_at(relay_lib::pow::Difficulty difficulty,
                                                               std::uint64_t generation) {
  relay_lib::bandwidth::BandwidthAssignment assignment;
  assignment.difficulty = difficulty;
  assignment.assigned_total_bytes_per_second = 100'000'000;
  assignment.generation = generation;
  assignment.valid_for_milliseconds = 600'000;
  assignment.work_quantum_bytes = 16'384;
  return assignment;
}

// Waits (at most two minutes) until the stack's relay client works at a normal difficulty.
inline rt::Task<bool> adopted_normal(const ClientStack& stack) {
  const auto limit = rt::now() + 120s;
  while (rt::now() < limit) {
    if (auto client = stack.client(); client && !client->current_difficulty().is_express()) co_return true;
    co_await rt::sleep(20ms);
  }
  co_return false;
}

// A test relay, the host's stack (whose streams our receive task reads) and a device stack.
struct ReceiveWorld {
  static rt::Task<std::unique_ptr<ReceiveWorld>> start(test_relay::TestRelayOptions options = {}) {
    auto world = std::make_unique<ReceiveWorld>();
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return nullptr;
    }
    world->relay = std::move(*started);
    world->host = ClientStack::create();
    world->host->leave_streams_to_caller();
    world->device = ClientStack::create();
    for (ClientStack* stack : {world->host.get(), world->device.get()}) {
      auto attached = co_await stack->attach(world->relay->address());
      if (!attached) {
        ADD_FAILURE() << attached.error();
        co_return nullptr;
      }
    }
    world->host->learn_peer(world->device->identity());
    world->device->learn_peer(world->host->identity());
    world->delivery = std::make_shared<delivery::testing::FakeHost>();
    world->engine = std::make_shared<TestReceiveHost>(world->host, world->delivery);
    world->views = std::make_shared<IdentityViews>();
    auto client = *world->host->client();
    world->views->insert(world->host->identity(), RelayIdentityView{client, client.peer_sessions()});
    co_return world;
  }

  ReceiveConnection connection() const { return ReceiveConnection{*host->client(), views, payload_cipher, nullptr}; }

  // The receive task on the host's connection, among the engine's receive tasks.
  void start_receive_task() {
    ReceiveTaskInputs inputs{engine, connection(),
                             [this](ReceiveHost&, bool locally_closed) {
                               detached = true;
                               detached_locally = locally_closed;
                             },
                             stats};
    tasks.spawn(run_receive_task(std::move(inputs)));
  }

  // The relay's connection to the host, to open streams on.
  std::optional<test_relay::ConnectionId> host_connection() {
    std::optional<test_relay::ConnectionId> found;
    relay->with_core([&](test_relay::RelayCore& core) { found = core.connection_of(host->identity()); });
    return found;
  }
  // Opens a unidirectional stream from the relay to the host with these bytes; counted by
  // the relay once the host acknowledged it whole when `count_acknowledged`.
  void push(std::vector<std::uint8_t> bytes, bool finish = true, bool count_acknowledged = false) {
    const auto id = host_connection();
    ASSERT_TRUE(id);
    relay->perform([&](test_relay::RelayCore&) {
      return test_relay::Actions{
          test_relay::OpenUniStream{*id, std::move(bytes), platform::Duration::zero(), finish, count_acknowledged}};
    });
  }

  // A signed bandwidth update from the relay to an attached identity.
  void perform_bandwidth_update(const std::string& identity,
                                const relay_lib::bandwidth::BandwidthAssignment& update) {
    relay->perform([&](test_relay::RelayCore& core) {
      auto actions = core.send_bandwidth_update(identity, update);
      EXPECT_TRUE(actions);
      return actions ? std::move(*actions) : test_relay::Actions{};
    });
  }

  rt::Task<void> stop() {
    if (engine) engine->shut_down();
    for (;;) {
      auto joined = co_await tasks.join_next();
      if (!joined) break;
    }
    if (engine) co_await engine->stop_tasks();
    host->shutdown();
    device->shutdown();
  }

  std::unique_ptr<test_relay::TestRelay> relay;
  std::shared_ptr<ClientStack> host;
  std::shared_ptr<ClientStack> device;
  std::shared_ptr<delivery::testing::FakeHost> delivery;
  std::shared_ptr<TestReceiveHost> engine;
  std::shared_ptr<IdentityViews> views;
  std::shared_ptr<const relay_lib::crypto::SymmetricCipher> payload_cipher;  // none unless a test sets one
  std::shared_ptr<ReceiveTaskStats> stats = std::make_shared<ReceiveTaskStats>();
  rt::JoinSet<void> tasks;
  std::atomic<bool> detached{false};
  std::atomic<bool> detached_locally{false};
};

// Waits until the identity's sink holds `count` payloads, for at most 120 s; whether it does.
inline rt::Task<bool> delivered(ReceiveWorld& world, std::size_t count) {
  const auto limit = rt::now() + 120s;
  while (world.engine->sink->count() < count && rt::now() < limit) {
    auto changed = world.engine->sink->changed.notified();
    changed.enable();
    if (world.engine->sink->count() >= count) break;
    (void)co_await rt::timeout_at(limit, std::move(changed));
  }
  co_return world.engine->sink->count() >= count;
}

}  // namespace korvane_client_lib::network::receiver::testing
