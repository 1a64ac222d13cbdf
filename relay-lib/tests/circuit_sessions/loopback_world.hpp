#pragma once
// A host identity and a device identity attached to one test relay over loopback QUIC, the
// host's circuit manager with the circuit [host, relay] pooled, and the two receive loops a
// network engine would run: the host hands every verification answer (command 36 with a
// proof) to the manager, the device collects what reaches it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../circuit/circuit_test_config.hpp"
#include "../transport_quic/relay_session.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "test_support/co_assert.hpp"

namespace relay_lib::circuit::testing {

using namespace std::chrono_literals;
using platform::runtime::Task;
using Bytes = std::vector<std::uint8_t>;

struct Attached {
  crypto::SigningKey key;
  std::string identity;
  std::shared_ptr<transport::quic_client::QuicClient> client;
};

// Each message of a stream the relay opened, as the stream-batch framing gives it, and
// whether it came as a member of a batch.
inline Task<void> for_each_received(std::shared_ptr<transport::quic_client::QuicClient> client,
                                    std::function<void(platform::ByteView, bool)> on_message) {
  for (;;) {
    auto stream = co_await client->accept_uni();
    if (!stream) co_return;
    auto bytes = co_await std::move(*stream).read_to_end(transport::quic_client::MAX_RESPONSE_BYTES);
    if (!bytes) continue;
    auto payload = transport::stream_batch::decode_stream_payload(bytes->view());
    if (!payload) continue;
    if (const auto* single = std::get_if<transport::stream_batch::Single>(&*payload)) {
      on_message(single->payload, false);
    } else {
      const auto& batch = std::get<transport::stream_batch::StreamBatchRef>(*payload);
      for (std::size_t i = 0; i < batch.size(); ++i) on_message(batch.payload(i), true);
    }
  }
}

class LoopbackWorld {
 public:
  // Call inside the runtime; false (with a test failure) when the relay or a client fails.
  Task<bool> start(test_relay::TestRelayOptions options = {}) {
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return false;
    }
    relay = std::move(*started);
    for (Attached* who : {&host, &device}) {
      auto client = co_await transport::quic_client::testing::connected_client(relay->address());
      if (!client) {
        ADD_FAILURE() << client.error();
        co_return false;
      }
      who->client = std::make_shared<transport::quic_client::QuicClient>(std::move(*client));
      auto attached = co_await transport::quic_client::testing::handshake(*who->client, test_relay::HandshakeClient(who->key));
      if (!attached) {
        ADD_FAILURE() << attached.error();
        co_return false;
      }
    }
    const std::string relay_id = relay->identity();
    manager->write_relay_graph([&](FlowNetwork& graph) {
      graph.update_node(Node::create(relay_id, "127.0.0.1", 4433, dht::routing::RELAY_NODE));
      graph.update_node(Node::create(host.identity, "0.0.0.0", 0, dht::routing::CLIENT_NODE));
      graph.update_node(Node::create(device.identity, "0.0.0.0", 0, dht::routing::CLIENT_NODE));
      graph.add_edge(device.identity, relay_id, routing::flow_net::EDGE_CAPACITY, 10);
      graph.add_edge(host.identity, relay_id, routing::flow_net::EDGE_CAPACITY, 10);
    });
    if (!manager->relay_difficulties().observe_relay_difficulty(relay_id, pow::MINIMUM_EXPRESS_DIFFICULTY, 16'384)) {
      ADD_FAILURE() << "no relay policy";
      co_return false;
    }
    NodePath path{Node::create(host.identity, "0.0.0.0", 0, dht::routing::CLIENT_NODE),
                  Node::create(relay_id, "127.0.0.1", 4433, dht::routing::RELAY_NODE)};
    auto id = manager->add_circuit_inner(std::move(path), InsertionKind::targeted());
    if (!id) {
      ADD_FAILURE() << "circuit not pooled";
      co_return false;
    }
    circuit = *id;
    loops.push_back(
        platform::runtime::spawn(for_each_received(host.client, [this](platform::ByteView message, bool) { on_host(message); })));
    loops.push_back(platform::runtime::spawn(for_each_received(device.client, [this](platform::ByteView message, bool batched) {
      if (is_topology_notice(message)) return;
      if (batched) ++device_batch_members;
      (void)device_inbox.first.try_send(Bytes(message.begin(), message.end()));
    })));
    co_return true;
  }

  session_verification::VerificationTransport transport() const {
    return {relay->identity(), host.client, std::make_shared<pow::DifficultyController>()};
  }
  session_verification::VerificationProbe probe(Duration timeout = 60s) const {
    return {circuit, transport(), timeout, host.key, false};
  }

  // Waits until the manager has refused `count` answers.
  Task<bool> wait_for_refusals(std::size_t count) {
    while (refused_answers < count) {
      auto changed = answered.notified();
      if (refused_answers >= count) break;
      if (!co_await platform::runtime::timeout(60s, std::move(changed))) co_return refused_answers >= count;
    }
    co_return true;
  }

  // Ends both receive loops and waits until neither runs. On a multi-thread runtime a loop
  // may be inside a callback on another worker when it is aborted; a world that is going
  // away awaits this first, or the callback could still reach its members.
  Task<void> stop() {
    for (auto& loop : loops) loop.abort();
    for (auto& loop : loops) {
      const auto ended = co_await loop;
      (void)ended;
    }
    loops.clear();
  }

  // Runs f just before the next answer reaches the manager.
  void before_next_answer(std::function<void()> f) { before_answer = std::move(f); }
  // Runs f just before answer number `index` (counted from 0 since the start) reaches it.
  void before_answer_number(std::size_t index, std::function<void()> f) {
    before_numbered = {index, std::move(f)};
  }

  std::shared_ptr<CircuitManager> manager;
  std::unique_ptr<test_relay::TestRelay> relay;
  Attached host{random_key(), {}, {}};
  Attached device{random_key(), {}, {}};
  CircuitId circuit = CircuitId::generate();
  std::atomic<std::size_t> accepted_answers = 0;
  std::atomic<std::size_t> refused_answers = 0;
  std::atomic<std::size_t> device_batch_members = 0;  // circuit traffic that reached the device in a batch
  std::pair<platform::runtime::mpsc::Sender<Bytes>, platform::runtime::mpsc::Receiver<Bytes>> device_inbox =
      platform::runtime::mpsc::channel<Bytes>(64);

 private:
  static crypto::SigningKey random_key() { return crypto::AsymCrypt::generate_key_pair_signing().first; }
  // The relay tells the device who else is attached; the tests look only at circuit traffic.
  static bool is_topology_notice(platform::ByteView message) {
    auto fields = api::SerializedDataRef::from_bytes(message);
    return fields && fields->cmd && *fields->cmd != relay_lib::commands::CIRCUIT_SETUP &&
           !fields->circuit_proof && fields->cmd != relay_lib::commands::PEER_SESSION_CONTROL;
  }

  void on_host(platform::ByteView message) {
    auto fields = api::SerializedDataRef::from_bytes(message);
    if (!fields || fields->cmd != relay_lib::commands::CIRCUIT_SETUP || !fields->circuit_proof) return;
    if (before_answer) std::exchange(before_answer, nullptr)();
    if (before_numbered.second && before_numbered.first == answers_seen) std::exchange(before_numbered.second, nullptr)();
    ++answers_seen;
    if (manager->check_verification_response(fields->data, *fields->circuit_proof)) {
      ++accepted_answers;
    } else {
      ++refused_answers;
    }
    answered.notify_waiters();
  }

  std::function<void()> before_answer;
  std::pair<std::size_t, std::function<void()>> before_numbered;
  std::size_t answers_seen = 0;
  platform::runtime::Notify answered;
  std::vector<platform::runtime::JoinHandle<void>> loops;

 public:
  // The manager runs on the clock, which must outlive the world.
  explicit LoopbackWorld(const platform::Clock& clock = platform::system_clock())
      : manager(CircuitManager::create(test_config(), clock)) {
    host.identity = crypto::AsymCrypt::verifying_key_to_string(host.key.verifying_key());
    device.identity = crypto::AsymCrypt::verifying_key_to_string(device.key.verifying_key());
  }
  ~LoopbackWorld() {
    for (auto& loop : loops) loop.abort();
  }
};

namespace loopback_world_detail {

template <class Body>
Task<void> run_started(Body body, const platform::Clock& clock) {
  LoopbackWorld world(clock);
  CO_ASSERT_TRUE(co_await world.start());
  auto running = body(world);
  co_await std::move(running);
}

}  // namespace loopback_world_detail

// In a runtime of its own: a world whose manager runs on `clock`, started, which must
// succeed; then `body(world)`, a coroutine.
template <class Body>
void with_started_world(Body body, const platform::Clock& clock = platform::system_clock()) {
  auto runtime = platform::runtime::Runtime::current_thread({});
  runtime.block_on(loopback_world_detail::run_started(std::move(body), clock));
}

}  // namespace relay_lib::circuit::testing
