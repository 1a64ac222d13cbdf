// The receive road of one relay connection, from a completely read stream to the live
// sink: classification with the full verification of each session envelope, the live
// dispatcher, the lane's worker with its download admission and replay-window commit, and
// the sink. The envelopes are real: a device stack sends them through a test relay over
// loopback QUIC to the host's connection, where they are captured as they arrive (after
// the peer session was set up through the host's own receive task) and then replayed, each
// as one frame holding one of the 16 reader permits, into the road on one thread, as the
// stream's reader classifies it. With 16
// identities, 16 host stacks receive from one device and their envelopes are replayed
// round-robin into one connection whose road holds all 16 identities, one lane each.
//
// Figures: packets/s and MB/s of the replay on that one thread, p50/p99 from frame
// complete to the sink, allocations per packet when each packet finds its lane idle
// (nothing staged), and the baseline of the same run: verification alone
// (RelayClient::verify_session_envelope on the same envelopes, nothing committed). The
// memory of one connection at its limits (every worker busy with a full queue, every
// reader permit held by a staged frame) is measured as the heap and resident bytes it adds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include <malloc.h>
#include <unistd.h>

#include "client_stack/client_stack.hpp"
#include "korvane_client_lib/network/receiver/host.hpp"
#include "network/receiver/messages.hpp"
#include "network/receiver/receiver.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/crypto/aes_cipher.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/allocation_counter.hpp"

namespace receive_bench {

namespace rt = platform::runtime;
namespace receiver = korvane_client_lib::network::receiver;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using client_stack::ClientStack;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Records when each packet reached the sink. A lane delivers in frame order, so the n-th
// delivery of an identity since the replay began belongs to its n-th replayed frame. With
// the gate closed, deliveries wait in the sink, holding their lane's worker, so that the
// lanes' queues fill up.
class TimingSink final : public receiver::live::LivePayloadSink {
 public:
  struct Lane {
    std::uint64_t delivered = 0;
    std::vector<platform::Instant> started;
  };

  void deliver(receiver::live::LivePayload payload) override {
    {
      std::unique_lock gate(gate_lock);
      if (gate_closed) {
        ++held;
        gate_opened.wait(gate, [&] { return !gate_closed; });
        --held;
      }
    }
    {
      std::lock_guard guard(lanes_lock);
      auto lane = lanes.find(payload.identity);
      if (lane != lanes.end()) {
        const std::uint64_t index = lane->second.delivered++;
        if (index < lane->second.started.size()) {
          latencies_us.push_back(
              std::chrono::duration<double, std::micro>(rt::now() - lane->second.started[index]).count());
        }
      }
    }
    delivered.fetch_add(1);
    changed.notify_waiters();
  }

  // Starts the timing of a replay of `per_lane` frames to each identity.
  void start_timing(const std::vector<std::string>& identities, std::size_t per_lane) {
    std::lock_guard guard(lanes_lock);
    lanes.clear();
    for (const std::string& identity : identities) lanes[identity].started.assign(per_lane, platform::Instant{});
    latencies_us.clear();
    latencies_us.reserve(identities.size() * per_lane);
  }
  void started(const std::string& identity, std::size_t index) {
    std::lock_guard guard(lanes_lock);
    lanes.find(identity)->second.started[index] = rt::now();
  }
  void close_gate() {
    std::lock_guard gate(gate_lock);
    gate_closed = true;
  }
  void open_gate() {
    {
      std::lock_guard gate(gate_lock);
      gate_closed = false;
    }
    gate_opened.notify_all();
  }
  std::size_t held_at_gate() const {
    std::lock_guard gate(gate_lock);
    return held;
  }

  std::mutex lanes_lock;
  std::map<std::string, Lane, std::less<>> lanes;
  std::vector<double> latencies_us;
  std::atomic<std::uint64_t> delivered{0};
  rt::Notify changed;

 private:
  mutable std::mutex gate_lock;
  std::condition_variable gate_opened;
  bool gate_closed = false;
  std::size_t held = 0;
};

// During capture, session envelopes are kept and swallowed (their "plaintext" fails to
// parse, so nothing is committed); everything else goes on as it came.
class CaptureCipher final : public relay_lib::crypto::SymmetricCipher {
 public:
  std::expected<Bytes, relay_lib::crypto::CryptoError> decrypt(platform::ByteView input) const override {
    using relay_lib::crypto::CryptoError;
    if (!capturing.load()) return std::unexpected(CryptoError::Kind::CiphertextTooShort);
    auto session = relay_lib::api::SessionEnvelopeRef::from_bytes(input);
    if (!session || !*session || !(*session)->target())
      return std::unexpected(CryptoError::Kind::CiphertextTooShort);
    std::lock_guard guard(lock);
    captured[std::string(*(*session)->target())].emplace_back(input.begin(), input.end());
    ++count;
    return Bytes{};
  }
  std::size_t captured_count() const {
    std::lock_guard guard(lock);
    return count;
  }
  std::atomic<bool> capturing{false};
  mutable std::mutex lock;
  mutable std::map<std::string, std::vector<Bytes>, std::less<>> captured;  // by receiving identity
  mutable std::size_t count = 0;
};

// The peer-session side of several host stacks, one identity each, as one engine holding
// all of them: each identity's questions go to its own stack; the clock and shared state
// are the first stack's.
class StackSet final : public korvane_client_lib::network::peer_sessions::PeerSessionHost,
                       public std::enable_shared_from_this<StackSet> {
 public:
  explicit StackSet(std::vector<std::shared_ptr<ClientStack>> stacks) : stacks_(std::move(stacks)) {}

  ClientStack* find(std::string_view identity) const {
    for (const auto& stack : stacks_) {
      if (stack->identity() == identity) return stack.get();
    }
    return nullptr;
  }
  const std::vector<std::shared_ptr<ClientStack>>& stacks() const { return stacks_; }

  std::optional<korvane_client_lib::network::peer_sessions::RegisteredIdentity> registered_identity(
      std::string_view identity) const override {
    ClientStack* stack = find(identity);
    if (stack == nullptr) return std::nullopt;
    return stack->registered_identity(identity);
  }
  void for_each_registered_identity(
      const std::function<void(const std::string&, const std::shared_ptr<korvane_client_lib::client::PeerSessionManager>&)>&
          f) const override {
    for (const auto& stack : stacks_) stack->for_each_registered_identity(f);
  }
  std::optional<korvane_client_lib::network::peer_sessions::RelayConnectionView> relay_connection(
      std::string_view relay, std::string_view identity) const override {
    ClientStack* stack = find(identity);
    if (stack == nullptr) return std::nullopt;
    return stack->relay_connection(relay, identity);
  }
  const std::shared_ptr<relay_lib::circuit::CircuitManager>& circuit_manager() const override {
    return stacks_.front()->circuit_manager();
  }
  void notify_log(std::string line) override { stacks_.front()->notify_log(std::move(line)); }
  void notify_peer_log(std::string line, const std::source_location& = std::source_location::current()) override {
    notify_log(std::move(line));
  }
  void request_route_verifications(std::string_view identity) override {
    if (ClientStack* stack = find(identity)) stack->request_route_verifications(identity);
  }
  korvane_client_lib::network::peer_sessions::PeerSessionState& peer_session_state() override {
    return stacks_.front()->peer_session_state();
  }
  std::weak_ptr<PeerSessionHost> weak_host() override { return weak_from_this(); }

 private:
  std::vector<std::shared_ptr<ClientStack>> stacks_;
};

// The host as the receive road sees it: the stacks' registrations and peer sessions, the
// timing sink; nothing else is used on this road.
class BenchHost final : public receiver::ReceiveHost {
 public:
  explicit BenchHost(std::vector<std::shared_ptr<ClientStack>> stacks)
      : stacks_(std::make_shared<StackSet>(std::move(stacks))) {}

  std::optional<receiver::ReceiverIdentity> receiver_identity(std::string_view identity) const override {
    ClientStack* stack = stacks_->find(identity);
    if (stack == nullptr) return std::nullopt;
    auto registered = stack->registered_identity(identity);
    if (!registered) return std::nullopt;
    return receiver::ReceiverIdentity{std::make_shared<const relay_lib::crypto::SigningKey>(registered->signing_key),
                                      registered->peer_sessions, stack->bandwidth().download,
                                      std::move(registered->live)};
  }
  std::optional<receiver::IdentityReceiveState> identity_receive_state(const receiver::IdentityViews& views,
                                                                       std::string_view identity) const override {
    ClientStack* stack = stacks_->find(identity);
    auto view = views.get(identity);
    if (stack == nullptr || !view || view->peer_sessions.get() != stack->sessions().get()) return std::nullopt;
    return receiver::IdentityReceiveState{std::move(*view), access_, sink};
  }
  void notify_log(std::string line) override {
    std::lock_guard guard(lock_);
    if (lines_.size() < 16) lines_.push_back(std::move(line));
  }
  void notify_peer_log(std::string line, const std::source_location& = std::source_location::current()) override {
    notify_log(std::move(line));
  }
  rt::watch::Receiver<bool> subscribe_shutdown() const override { return shutdown_.subscribe(); }
  const rt::TaskTracker& task_tracker() const override { return tracker_; }
  void track_receiver_task(rt::Task<void> task) override {
    std::lock_guard guard(lock_);
    tasks_.spawn(std::move(task));
  }
  std::shared_ptr<const receiver::AccessController> default_access() const override { return access_; }
  korvane_client_lib::stream::cache::StreamCache& stream_cache() override { return cache_; }
  bool live_only() const override { return true; }
  std::expected<void, korvane_client_lib::client::ClientError> report_bandwidth_assignment(
      std::string_view, const receiver::RelayClient&) override {
    return {};
  }
  bool handle_control_cmd(const receiver::RelayControlEvent&) override { return true; }
  void learn_sender_attachment(const receiver::RelayClient&, std::string_view) override {}
  korvane_client_lib::network::peer_sessions::PeerSessionHost& peer_session_host() override { return *stacks_; }
  std::shared_ptr<korvane_client_lib::delivery::DeliveryHost> delivery_host() override { return nullptr; }

  void shut_down() { shutdown_.send(true); }
  rt::Task<void> stop_tasks() { co_await tasks_.shutdown(); }
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

  std::shared_ptr<TimingSink> sink = std::make_shared<TimingSink>();

 private:
  std::shared_ptr<StackSet> stacks_;
  std::shared_ptr<const receiver::AccessController> access_ = std::make_shared<const receiver::AccessController>(
      receiver::AccessController::from_config(relay_lib::config::AccessControlConfig{}));
  korvane_client_lib::stream::cache::StreamCache cache_;
  rt::TaskTracker tracker_;
  rt::watch::Sender<bool> shutdown_ = rt::watch::channel(false).first;
  rt::JoinSet<void> tasks_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Bytes the heap holds for the program (small blocks and mapped large ones), and the
// resident set.
struct MemoryUse {
  std::size_t heap = 0;
  std::size_t resident = 0;
};
MemoryUse memory_use() {
  const struct mallinfo2 info = mallinfo2();
  MemoryUse use{info.uordblks + info.hblkhd, 0};
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0;
    unsigned long resident = 0;
    if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2) {
      use.resident = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  return use;
}

Bytes numbered(std::uint64_t sequence, std::size_t size) {
  Bytes payload(size, static_cast<std::uint8_t>(sequence));
  std::memcpy(payload.data(), &sequence, sizeof(sequence));
  return payload;
}

rt::Task<bool> wait_delivered(TimingSink& sink, std::uint64_t count, platform::Duration limit) {
  const auto until = rt::now() + limit;
  for (;;) {
    auto changed = sink.changed.notified();
    changed.enable();
    if (sink.delivered.load() >= count) co_return true;
    if (!(rt::now() < until)) co_return false;
    (void)co_await rt::timeout_at(until, std::move(changed));
  }
}

// How the captured envelopes are replayed.
enum class Replay : std::uint8_t {
  Flood,         // as fast as the reader permits allow
  OneAtATime,    // each packet waits for the previous one to reach the sink: an idle lane
  HoldAtLimits,  // the sink holds every lane's worker until the connection is at its limits
  // Over QUIC into the host's own receive task, each envelope on a stream of its own that
  // the relay opens: accepted, read and classified by the task's readers
  ThroughReceiveTask,
};

struct Figures {
  bool complete = false;
  std::string failure;
  std::size_t packets = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double verify_cpu_seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  double allocations_per_packet = 0;
  std::uint64_t staged = 0;
  std::uint64_t handed_directly = 0;
  // At the limits (HoldAtLimits): what the connection held, and the heap and resident
  // bytes it took beyond the same state before the replay.
  std::size_t held_in_sink = 0;
  std::size_t queued = 0;
  std::size_t staged_at_limit = 0;
  std::size_t frames_in_flight = 0;
  double heap_bytes = 0;
  double resident_bytes = 0;
};

rt::Task<void> shut_down(std::vector<std::shared_ptr<BenchHost>>& engines, rt::JoinSet<void>& receive,
                         std::vector<std::shared_ptr<ClientStack>>& hosts, ClientStack& device) {
  for (auto& engine : engines) {
    engine->shut_down();
    co_await engine->stop_tasks();
  }
  co_await receive.shutdown();
  for (auto& host : hosts) host->shutdown();
  device.shutdown();
}

// Sets up `identities` host stacks and one device on a test relay, captures `per_identity`
// envelopes of `size` bytes to each host identity, and replays them, round-robin over the
// identities, into one connection's road that holds every host identity (one lane each).
rt::Task<Figures> run(std::size_t size, std::size_t per_identity, std::size_t identities, Replay mode) {
  Figures figures;
  auto relay = test_relay::TestRelay::start({});
  if (!relay) co_return Figures{false, relay.error()};
  std::vector<std::shared_ptr<ClientStack>> hosts;
  for (std::size_t i = 0; i < identities; ++i) {
    hosts.push_back(ClientStack::create());
    hosts.back()->leave_streams_to_caller();
  }
  auto device = ClientStack::create();
  for (auto& host : hosts) {
    auto attached = co_await host->attach((*relay)->address());
    if (!attached) co_return Figures{false, attached.error()};
  }
  auto device_attached = co_await device->attach((*relay)->address());
  if (!device_attached) co_return Figures{false, device_attached.error()};
  std::vector<std::string> host_identities;
  for (auto& host : hosts) {
    host->learn_peer(device->identity());
    device->learn_peer(host->identity());
    host_identities.push_back(host->identity());
  }

  // Capture: each host's own receive task on its own connection sets the peer session up,
  // then the envelopes are kept as they arrive.
  auto cipher = std::make_shared<CaptureCipher>();
  std::vector<std::shared_ptr<BenchHost>> capture_engines;
  rt::JoinSet<void> receive;
  for (auto& host : hosts) {
    capture_engines.push_back(std::make_shared<BenchHost>(std::vector{host}));
    auto client = *host->client();
    auto own_views = std::make_shared<receiver::IdentityViews>();
    own_views->insert(host->identity(), receiver::RelayIdentityView{client, client.peer_sessions()});
    receive.spawn(receiver::run_receive_task(
        receiver::ReceiveTaskInputs{capture_engines.back(),
                                    receiver::ReceiveConnection{client, own_views, cipher, nullptr},
                                    {},
                                    nullptr}));
  }
  for (std::size_t i = 0; i < identities; ++i) {
    auto first_send = device->send_live(host_identities[i], numbered(UINT64_MAX, size));
    auto first = co_await std::move(first_send);
    if (!first) co_return Figures{false, "first send: " + first.error().message()};
    if (!co_await wait_delivered(*capture_engines[i]->sink, 1, 60s)) {
      co_return Figures{false, "the first packet never arrived"};
    }
  }
  cipher->capturing.store(true);
  const std::size_t count = per_identity * identities;
  {
    rt::JoinSet<bool> sends;
    for (std::size_t i = 0; i < count; ++i) {
      while (sends.size() >= 32) (void)co_await sends.join_next();
      sends.spawn([](std::shared_ptr<ClientStack> from, std::string to, Bytes payload) -> rt::Task<bool> {
        auto sent = co_await from->send_live(std::move(to), std::move(payload));
        co_return sent.has_value();
      }(device, host_identities[i % identities], numbered(i, size)));
    }
    for (;;) {
      auto sent = co_await sends.join_next();
      if (!sent) break;
    }
  }
  const auto capture_limit = rt::now() + 60s;
  while (cipher->captured_count() < count) {
    if (!(rt::now() < capture_limit)) co_return Figures{false, "capture incomplete"};
    co_await rt::sleep(1ms);
  }
  cipher->capturing.store(false);
  // Round-robin over the identities, each in its arrival order.
  std::vector<Bytes> envelopes;
  std::vector<std::size_t> lane_of;
  {
    std::lock_guard guard(cipher->lock);
    for (std::size_t n = 0; n < per_identity; ++n) {
      for (std::size_t i = 0; i < identities; ++i) {
        auto& captured = cipher->captured[host_identities[i]];
        if (n >= captured.size()) co_return Figures{false, "capture incomplete for an identity"};
        envelopes.push_back(std::move(captured[n]));
        lane_of.push_back(i);
      }
    }
    cipher->captured.clear();
  }

  // The connection of the replay holds every host identity; the road is the first host's.
  auto engine = std::make_shared<BenchHost>(hosts);
  auto views = std::make_shared<receiver::IdentityViews>();
  for (auto& host : hosts) {
    auto client = *host->client();
    views->insert(host->identity(), receiver::RelayIdentityView{client, client.peer_sessions()});
  }

  // The baseline: verification alone, nothing committed.
  {
    const double start = thread_cpu_seconds();
    std::size_t verified = 0;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      const auto state = engine->identity_receive_state(*views, host_identities[lane_of[i]]);
      auto parsed = relay_lib::api::SessionEnvelopeRef::from_bytes(envelopes[i]);
      if (!state || !parsed || !*parsed) continue;
      auto packet = state->view.client.verify_session_envelope(**parsed, *state->live_sender_access, envelopes[i].size());
      verified += packet.has_value() ? 1 : 0;
    }
    figures.verify_cpu_seconds = thread_cpu_seconds() - start;
    if (verified != envelopes.size()) co_return Figures{false, "baseline verification failed"};
  }

  if (mode == Replay::ThroughReceiveTask) {
    // The first host's own receive task (the capture's, no longer capturing) takes them.
    std::optional<test_relay::ConnectionId> connection;
    (*relay)->with_core([&](test_relay::RelayCore& core) { connection = core.connection_of(host_identities[0]); });
    if (!connection || identities != 1) co_return Figures{false, "one host's connection is needed"};
    auto& sink = *capture_engines[0]->sink;
    const std::uint64_t before = sink.delivered.load();
    const double cpu_start = process_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    for (const Bytes& envelope : envelopes) {
      (*relay)->perform([&](test_relay::RelayCore&) {
        return test_relay::Actions{test_relay::OpenUniStream{*connection, envelope}};
      });
    }
    const bool all = co_await wait_delivered(sink, before + count, 60s);
    figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    figures.cpu_seconds = process_cpu_seconds() - cpu_start;
    figures.packets = sink.delivered.load() - before;
    figures.complete = all;
    if (!all) {
      const auto lines = capture_engines[0]->lines();
      figures.failure = "delivered " + std::to_string(figures.packets) + " of " + std::to_string(count) +
                        (lines.empty() ? std::string() : "; first line: " + lines.front());
    }
    co_await shut_down(capture_engines, receive, hosts, *device);
    co_return figures;
  }

  // The replay, on this thread (with the lanes' workers beside it when they are held).
  auto [stop, stop_signal] = rt::watch::channel(false);
  auto dispatch = receiver::live::start_live_dispatch(std::shared_ptr<receiver::ReceiveHost>(engine), stop_signal);
  const receiver::ReceiveConnection connection{*hosts.front()->client(), views, nullptr, nullptr};
  auto permits = std::make_shared<rt::Semaphore>(receiver::READER_LIMIT);
  std::mutex turn;
  const std::weak_ptr<receiver::ReceiveHost> weak_engine = engine;
  auto& sink = *engine->sink;
  sink.start_timing(host_identities, per_identity);
  const std::uint64_t before = sink.delivered.load();
  std::atomic<std::size_t> fed{0};
  auto replay = [&]() -> rt::Task<void> {
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      auto permit = co_await permits->acquire();
      if (!permit) break;
      const platform::ByteView message(envelopes[i]);
      sink.started(host_identities[lane_of[i]], i / identities);
      receiver::FrameDispatch frame{nullptr, std::make_shared<rt::SemaphorePermit>(std::move(*permit)), std::nullopt};
      // As the stream's reader does it: verified, decrypted and classified, costly proofs
      // settled on the connection's proof-check lane.
      auto classifying =
          receiver::classify_frame(std::span(&message, 1), weak_engine, connection, frame, nullptr, dispatch, turn);
      auto legacy = co_await std::move(classifying);
      (void)legacy;
      fed.fetch_add(1);
      if (mode == Replay::OneAtATime) {
        if (!co_await wait_delivered(sink, before + i + 1, 30s)) break;
      }
    }
  };

  const MemoryUse memory_before = memory_use();
  if (mode == Replay::HoldAtLimits) sink.close_gate();
  const auto allocations = test_support::allocations_on_this_thread();
  const double cpu_start = thread_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  bool all = false;
  if (mode != Replay::HoldAtLimits) {
    auto replaying = replay();
    co_await std::move(replaying);
    all = co_await wait_delivered(sink, before + count, 60s);
  } else {
    auto replaying = rt::spawn(replay());
    // At the limits: every lane's worker is held in the sink, the frames that found their
    // lane's queue full are staged and hold every reader permit, and nothing moves.
    const auto limit = rt::now() + 60s;
    std::size_t settled = 0;
    std::uint64_t last_fed = 0;
    while (settled < 25 && rt::now() < limit) {
      co_await rt::sleep(20ms);
      const std::uint64_t now_fed = fed.load();
      const bool holding = sink.held_at_gate() == identities && permits->available_permits() == 0;
      settled = holding && now_fed == last_fed ? settled + 1 : 0;
      last_fed = now_fed;
    }
    figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const MemoryUse at_limit = memory_use();
    const auto& stats = dispatch.stats();
    figures.held_in_sink = sink.held_at_gate();
    figures.staged_at_limit =
        stats.staged.load() - stats.handed_from_staging.load() - stats.expired.load();
    figures.frames_in_flight = receiver::READER_LIMIT - permits->available_permits();
    figures.queued = fed.load() - figures.staged_at_limit - figures.held_in_sink;
    figures.heap_bytes = static_cast<double>(at_limit.heap) - static_cast<double>(memory_before.heap);
    figures.resident_bytes = static_cast<double>(at_limit.resident) - static_cast<double>(memory_before.resident);
    sink.open_gate();
    const bool drained = co_await wait_delivered(sink, before + count, 60s);
    all = settled >= 25 && drained;
    (void)co_await std::move(replaying);
    if (settled < 25) figures.failure = "the connection never settled at its limits";
  }
  if (mode != Replay::HoldAtLimits) {
    figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  }
  figures.cpu_seconds = thread_cpu_seconds() - cpu_start;
  figures.allocations_per_packet =
      static_cast<double>(test_support::allocations_on_this_thread() - allocations) / static_cast<double>(count);
  figures.packets = sink.delivered.load() - before;
  figures.staged = dispatch.stats().staged.load();
  figures.handed_directly = dispatch.stats().handed_directly.load();
  std::vector<double> latencies;
  {
    std::lock_guard guard(sink.lanes_lock);
    latencies = sink.latencies_us;
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    figures.p50_us = latencies[latencies.size() / 2];
    figures.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  figures.complete = all;
  if (!all && figures.failure.empty()) {
    const auto lines = engine->lines();
    figures.failure = "delivered " + std::to_string(figures.packets) + " of " + std::to_string(count) +
                      (lines.empty() ? std::string() : "; first line: " + lines.front());
  }

  stop.send(true);
  capture_engines.push_back(engine);
  co_await shut_down(capture_engines, receive, hosts, *device);
  co_return figures;
}

// Runs the road once per iteration on the runtime `make_runtime` builds and reports the
// rates every row shares; none (the row skipped with the reason) when a run fell short.
template <class MakeRuntime>
std::optional<Figures> measure_road(benchmark::State& state, MakeRuntime make_runtime, std::size_t size,
                                    std::size_t per_identity, std::size_t identities, Replay mode) {
  Figures figures;
  for (auto _ : state) {
    auto runtime = make_runtime();
    figures = runtime.block_on(run(size, per_identity, identities, mode));
    state.SetIterationTime(std::max(figures.wall_seconds, 1e-9));
  }
  if (!figures.complete) {
    state.SkipWithError(figures.failure.c_str());
    return std::nullopt;
  }
  const double bytes = static_cast<double>(figures.packets) * static_cast<double>(size);
  state.counters["packets_per_s"] = static_cast<double>(figures.packets) / figures.wall_seconds;
  state.counters["MB_per_s"] = bytes / figures.wall_seconds / 1e6;
  return figures;
}

// Arguments: payload bytes, packets per identity, identities (lanes) on the connection,
// one at a time (1) or as fast as the reader permits allow (0).
void BM_ReceiveRoad(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto identities = static_cast<std::size_t>(state.range(2));
  const Replay mode = state.range(3) != 0 ? Replay::OneAtATime : Replay::Flood;
  const auto measured = measure_road(
      state, [] { return rt::Runtime::current_thread({}); }, size, static_cast<std::size_t>(state.range(1)),
      identities, mode);
  if (!measured) return;
  const Figures& figures = *measured;
  const double bytes = static_cast<double>(figures.packets) * static_cast<double>(size);
  state.counters["Gbit_per_s_per_cpu_s"] = bytes * 8 / figures.cpu_seconds / 1e9;
  state.counters["verify_only_Gbit_per_cpu_s"] = bytes * 8 / figures.verify_cpu_seconds / 1e9;
  state.counters["road_cpu_over_verify"] = figures.cpu_seconds / figures.verify_cpu_seconds;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  state.counters["allocs_per_packet"] = figures.allocations_per_packet;
  state.counters["staged"] = static_cast<double>(figures.staged);
  state.counters["handed_directly"] = static_cast<double>(figures.handed_directly);
  state.counters["lanes"] = static_cast<double>(identities);
  state.counters["threads"] = 1;
}
BENCHMARK(BM_ReceiveRoad)
    ->Args({1'200, 2'000, 1, 0})
    ->Args({1'200, 125, 16, 0})
    ->Args({49'152, 400, 1, 0})
    ->Args({49'152, 25, 16, 0})
    ->Args({1'200, 200, 1, 1})
    ->Args({49'152, 200, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The receive road with what comes before it: a relay on loopback QUIC opens a stream for
// each envelope to the host's connection, whose receive task (up to 16 streams in flight)
// reads and classifies them, on a multi-thread runtime whose workers also run the relay and
// both QUIC connections. Packets/s and MB/s from the first stream opened to the last packet
// at the sink; CPU µs per packet of the whole process (relay and QUIC included). Arguments:
// payload bytes, packets, worker threads.
void BM_ReceiveTaskRoad(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto workers = static_cast<std::size_t>(state.range(2));
  const auto measured = measure_road(
      state, [workers] { return rt::Runtime::multi_thread({.worker_threads = workers}); }, size,
      static_cast<std::size_t>(state.range(1)), 1, Replay::ThroughReceiveTask);
  if (!measured) return;
  const Figures& figures = *measured;
  const double bytes = static_cast<double>(figures.packets) * static_cast<double>(size);
  state.counters["Mbit_per_s"] = bytes * 8 / figures.wall_seconds / 1e6;
  state.counters["cpu_us_per_packet"] = figures.cpu_seconds * 1e6 / static_cast<double>(figures.packets);
  state.counters["threads"] = static_cast<double>(workers);
}
BENCHMARK(BM_ReceiveTaskRoad)
    ->ArgNames({"payload", "packets", "workers"})
    ->Args({1'200, 2'000, 4})
    ->Args({49'152, 400, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Memory of one connection at its limits: each lane's worker held in the sink with a full
// queue behind it (64 deliveries, or fewer when the worker's byte budget runs out first),
// and the frames that found their lane's queue full staged until every reader permit is
// taken. Heap and resident bytes beyond the same state before the replay (the captured
// envelopes are the bench's own and are not counted). Arguments: payload bytes,
// identities (lanes).
void BM_ReceiveMemoryAtLimits(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto identities = static_cast<std::size_t>(state.range(1));
  // Enough for a full queue and a staged frame per lane.
  const std::size_t per_identity = receiver::live::WORKER_QUEUE_CAPACITY + 1 + receiver::READER_LIMIT;
  Figures figures;
  for (auto _ : state) {
    // Held workers wait on their threads: one per lane and room for the rest.
    auto runtime = rt::Runtime::multi_thread({.worker_threads = identities + 8});
    figures = runtime.block_on(run(size, per_identity, identities, Replay::HoldAtLimits));
    state.SetIterationTime(std::max(figures.wall_seconds, 1e-9));
  }
  if (!figures.complete) {
    state.SkipWithError(figures.failure.c_str());
    return;
  }
  state.counters["heap_bytes"] = figures.heap_bytes;
  state.counters["resident_bytes"] = figures.resident_bytes;
  state.counters["held_in_sink"] = static_cast<double>(figures.held_in_sink);
  state.counters["queued"] = static_cast<double>(figures.queued);
  state.counters["staged"] = static_cast<double>(figures.staged_at_limit);
  state.counters["frames_in_flight"] = static_cast<double>(figures.frames_in_flight);
  const double deliveries = static_cast<double>(figures.held_in_sink + figures.queued + figures.staged_at_limit);
  state.counters["heap_bytes_per_delivery"] = deliveries > 0 ? figures.heap_bytes / deliveries : 0;
  state.counters["payload_bytes_held"] = deliveries * static_cast<double>(size);
  state.counters["lanes"] = static_cast<double>(identities);
}
BENCHMARK(BM_ReceiveMemoryAtLimits)
    ->Args({1'200, 1})
    ->Args({1'200, 16})
    ->Args({49'152, 1})
    ->Args({49'152, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace receive_bench
