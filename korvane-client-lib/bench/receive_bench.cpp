// The receive road of one relay connection, from a completely read stream to the live
// sink: classification with the full verification of each session envelope, the live
// dispatcher, the lane's worker with its download admission and replay-window commit, and
// the sink. The envelopes are real: a device stack sends them through a test relay over
// loopback QUIC to the host's connection, where they are captured as they arrive (after
// the peer session was set up through the host's own receive task) and then replayed, each
// as one frame holding one of the 16 reader permits, into the road on one thread.
//
// Figures: packets/s and MB/s of the replay on that one thread, p50/p99 from frame
// complete to the sink, allocations per packet when each packet finds its lane idle
// (nothing staged), and the baseline of the same run: verification alone
// (RelayClient::verify_session_envelope on the same envelopes, nothing committed).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "client_stack/client_stack.hpp"
#include "korvane_client_lib/network/receiver/host.hpp"
#include "korvane_client_lib/network/receiver/messages.hpp"
#include "korvane_client_lib/network/receiver/receiver.hpp"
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

// Records when each packet reached the sink. One lane delivers in frame order, so the n-th
// delivery since `base` belongs to the n-th replayed frame.
class TimingSink final : public receiver::live::LivePayloadSink {
 public:
  void deliver(receiver::live::LivePayload) override {
    const std::uint64_t index = delivered.fetch_add(1) - base;
    if (index < started.size()) {
      latencies_us.push_back(std::chrono::duration<double, std::micro>(rt::now() - started[index]).count());
    }
    changed.notify_waiters();
  }
  std::uint64_t base = 0;
  std::vector<platform::Instant> started;
  std::vector<double> latencies_us;
  std::atomic<std::uint64_t> delivered{0};
  rt::Notify changed;
};

// During capture, session envelopes are kept and swallowed (their "plaintext" fails to
// parse, so nothing is committed); everything else goes on as it came.
class CaptureCipher final : public relay_lib::crypto::SymmetricCipher {
 public:
  std::expected<Bytes, std::string> decrypt(platform::ByteView input) const override {
    if (!capturing.load()) return std::unexpected(std::string());
    auto session = relay_lib::api::SessionEnvelopeRef::from_bytes(input);
    if (!session || !*session) return std::unexpected(std::string());
    std::lock_guard guard(lock);
    captured.emplace_back(input.begin(), input.end());
    return Bytes{};
  }
  std::atomic<bool> capturing{false};
  mutable std::mutex lock;
  mutable std::vector<Bytes> captured;
};

// The host as the receive road sees it: the stack's registration and peer sessions, the
// timing sink; nothing else is used on this road.
class BenchHost final : public receiver::ReceiveHost {
 public:
  explicit BenchHost(std::shared_ptr<ClientStack> stack) : stack_(std::move(stack)) {}

  std::optional<receiver::ReceiverIdentity> receiver_identity(std::string_view identity) const override {
    auto registered = stack_->registered_identity(identity);
    if (!registered) return std::nullopt;
    return receiver::ReceiverIdentity{std::make_shared<const relay_lib::crypto::SigningKey>(registered->signing_key),
                                      registered->peer_sessions, stack_->bandwidth().download,
                                      std::move(registered->live)};
  }
  std::optional<receiver::IdentityReceiveState> identity_receive_state(const receiver::IdentityViews& views,
                                                                       std::string_view identity) const override {
    auto view = views.get(identity);
    if (!view || view->peer_sessions.get() != stack_->sessions().get()) return std::nullopt;
    return receiver::IdentityReceiveState{std::move(*view), access_, sink};
  }
  void notify_log(std::string line) override {
    std::lock_guard guard(lock_);
    if (lines_.size() < 16) lines_.push_back(std::move(line));
  }
  rt::watch::Receiver<bool> subscribe_shutdown() const override { return shutdown_.subscribe(); }
  const rt::TaskTracker& task_tracker() const override { return tracker_; }
  void track_receiver_task(rt::Task<void> task) override { tasks_.spawn(std::move(task)); }
  std::shared_ptr<const receiver::AccessController> default_access() const override { return access_; }
  korvane_client_lib::stream::cache::StreamCache& stream_cache() override { return cache_; }
  bool live_only() const override { return true; }
  std::expected<void, std::string> report_bandwidth_assignment(std::string_view,
                                                               const receiver::RelayClient&) override {
    return {};
  }
  bool handle_control_cmd(const receiver::RelayControlEvent&) override { return true; }
  void learn_sender_attachment(const receiver::RelayClient&, std::string_view) override {}
  korvane_client_lib::network::peer_sessions::PeerSessionHost& peer_session_host() override { return *stack_; }
  std::shared_ptr<korvane_client_lib::delivery::DeliveryHost> delivery_host() override { return nullptr; }

  void shut_down() { shutdown_.send(true); }
  rt::Task<void> stop_tasks() { co_await tasks_.shutdown(); }
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

  std::shared_ptr<TimingSink> sink = std::make_shared<TimingSink>();

 private:
  std::shared_ptr<ClientStack> stack_;
  std::shared_ptr<const receiver::AccessController> access_ = std::make_shared<const receiver::AccessController>(
      receiver::AccessController::from_config(relay_lib::config::AccessControlConfig{}));
  korvane_client_lib::stream::cache::StreamCache cache_;
  rt::TaskTracker tracker_;
  rt::watch::Sender<bool> shutdown_ = rt::watch::channel(false).first;
  rt::JoinSet<void> tasks_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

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
};

// Sets up the two stacks, captures `count` envelopes of `size` bytes and replays them; with
// `one_at_a_time` each packet waits for the previous one to reach the sink (an idle lane).
rt::Task<Figures> run(std::size_t size, std::size_t count, bool one_at_a_time) {
  Figures figures;
  auto relay = test_relay::TestRelay::start({});
  if (!relay) co_return Figures{false, relay.error()};
  auto host = ClientStack::create();
  host->leave_streams_to_caller();
  auto device = ClientStack::create();
  for (ClientStack* stack : {host.get(), device.get()}) {
    auto attached = co_await stack->attach((*relay)->address());
    if (!attached) co_return Figures{false, attached.error()};
  }
  host->learn_peer(device->identity());
  device->learn_peer(host->identity());

  auto engine = std::make_shared<BenchHost>(host);
  auto client = *host->client();
  auto views = std::make_shared<receiver::IdentityViews>();
  views->insert(host->identity(), receiver::RelayIdentityView{client, client.peer_sessions()});
  auto cipher = std::make_shared<CaptureCipher>();
  rt::JoinSet<void> receive;
  receive.spawn(receiver::run_receive_task(
      receiver::ReceiveTaskInputs{engine, receiver::ReceiveConnection{client, views, cipher}, {}, nullptr}));

  // The session is set up through the receive task, then the envelopes are captured.
  auto first_send = device->send_live(host->identity(), numbered(UINT64_MAX, size));
  auto first = co_await std::move(first_send);
  if (!first) co_return Figures{false, "first send: " + first.error().message()};
  if (!co_await wait_delivered(*engine->sink, 1, 60s)) co_return Figures{false, "the first packet never arrived"};
  cipher->capturing.store(true);
  {
    rt::JoinSet<bool> sends;
    for (std::size_t i = 0; i < count; ++i) {
      while (sends.size() >= 32) (void)co_await sends.join_next();
      sends.spawn([](std::shared_ptr<ClientStack> from, std::string to, Bytes payload) -> rt::Task<bool> {
        auto sent = co_await from->send_live(std::move(to), std::move(payload));
        co_return sent.has_value();
      }(device, host->identity(), numbered(i, size)));
    }
    for (;;) {
      auto sent = co_await sends.join_next();
      if (!sent) break;
    }
  }
  const auto capture_limit = rt::now() + 60s;
  for (;;) {
    {
      std::lock_guard guard(cipher->lock);
      if (cipher->captured.size() >= count) break;
    }
    if (!(rt::now() < capture_limit)) co_return Figures{false, "capture incomplete"};
    co_await rt::sleep(1ms);
  }
  cipher->capturing.store(false);
  std::vector<Bytes> envelopes;
  {
    std::lock_guard guard(cipher->lock);
    envelopes = std::move(cipher->captured);
  }
  envelopes.resize(count);

  // The baseline: verification alone, nothing committed.
  {
    const auto state = engine->identity_receive_state(*views, host->identity());
    const double start = thread_cpu_seconds();
    std::size_t verified = 0;
    for (const auto& envelope : envelopes) {
      auto parsed = relay_lib::api::SessionEnvelopeRef::from_bytes(envelope);
      if (!parsed || !*parsed) continue;
      auto packet = state->view.client.verify_session_envelope(**parsed, *state->live_sender_access, envelope.size());
      verified += packet.has_value() ? 1 : 0;
    }
    figures.verify_cpu_seconds = thread_cpu_seconds() - start;
    if (verified != envelopes.size()) co_return Figures{false, "baseline verification failed"};
  }

  // The replay, on this thread.
  auto [stop, stop_signal] = rt::watch::channel(false);
  auto dispatch = receiver::live::start_live_dispatch(std::shared_ptr<receiver::ReceiveHost>(engine), stop_signal);
  const receiver::ReceiveConnection connection{client, views, nullptr};
  auto permits = std::make_shared<rt::Semaphore>(receiver::READER_LIMIT);
  auto& sink = *engine->sink;
  sink.started.assign(count, platform::Instant{});
  sink.latencies_us.clear();
  sink.latencies_us.reserve(count);
  const std::uint64_t before = sink.delivered.load();
  sink.base = before;
  const auto allocations = test_support::allocations_on_this_thread();
  const double cpu_start = thread_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    auto permit = co_await permits->acquire();
    if (!permit) break;
    const platform::ByteView message(envelopes[i]);
    sink.started[i] = rt::now();
    receiver::FrameDispatch frame{nullptr, std::make_shared<rt::SemaphorePermit>(std::move(*permit))};
    auto legacy = receiver::classify_received_messages(std::span(&message, 1), *engine, connection, frame, nullptr,
                                                       dispatch);
    (void)legacy;
    if (one_at_a_time) {
      if (!co_await wait_delivered(sink, before + i + 1, 30s)) break;
    }
  }
  const bool all = co_await wait_delivered(sink, before + count, 60s);
  figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  figures.cpu_seconds = thread_cpu_seconds() - cpu_start;
  figures.allocations_per_packet =
      static_cast<double>(test_support::allocations_on_this_thread() - allocations) / static_cast<double>(count);
  figures.packets = sink.delivered.load() - before;
  figures.staged = dispatch.stats().staged.load();
  figures.handed_directly = dispatch.stats().handed_directly.load();
  auto latencies = sink.latencies_us;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    figures.p50_us = latencies[latencies.size() / 2];
    figures.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  figures.complete = all;
  if (!all) {
    const auto lines = engine->lines();
    figures.failure = "delivered " + std::to_string(figures.packets) + " of " + std::to_string(count) +
                      (lines.empty() ? std::string() : "; first line: " + lines.front());
  }

  engine->shut_down();
  stop.send(true);
  co_await engine->stop_tasks();
  co_await receive.shutdown();
  host->shutdown();
  device->shutdown();
  co_return figures;
}

// Arguments: payload bytes, packets, one at a time (1) or as fast as the permits allow (0).
void BM_ReceiveRoad(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const bool one_at_a_time = state.range(2) != 0;
  Figures figures;
  for (auto _ : state) {
    auto runtime = rt::Runtime::current_thread({});
    figures = runtime.block_on(run(size, count, one_at_a_time));
    state.SetIterationTime(std::max(figures.wall_seconds, 1e-9));
  }
  if (!figures.complete) {
    state.SkipWithError(figures.failure.c_str());
    return;
  }
  const double bytes = static_cast<double>(figures.packets) * static_cast<double>(size);
  state.counters["packets_per_s"] = static_cast<double>(figures.packets) / figures.wall_seconds;
  state.counters["MB_per_s"] = bytes / figures.wall_seconds / 1e6;
  state.counters["Gbit_per_s_per_cpu_s"] = bytes * 8 / figures.cpu_seconds / 1e9;
  state.counters["verify_only_Gbit_per_cpu_s"] = bytes * 8 / figures.verify_cpu_seconds / 1e9;
  state.counters["road_cpu_over_verify"] = figures.cpu_seconds / figures.verify_cpu_seconds;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  state.counters["allocs_per_packet"] = figures.allocations_per_packet;
  state.counters["staged"] = static_cast<double>(figures.staged);
  state.counters["handed_directly"] = static_cast<double>(figures.handed_directly);
  state.counters["threads"] = 1;
}
BENCHMARK(BM_ReceiveRoad)
    ->Args({1'200, 2'000, 0})
    ->Args({49'152, 400, 0})
    ->Args({49'152, 200, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace receive_bench
