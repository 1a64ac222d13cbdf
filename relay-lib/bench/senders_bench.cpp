// The relay senders and what sits on their per-packet path:
//   - batched-sender throughput of 1,200-byte packets over loopback QUIC to our own
//     server, with 8, 32 and 64 sends in progress at once;
//   - one send-phase measurement (start, await, record) with 8 threads recording into the
//     same histogram; it must not allocate;
//   - the peer-session manager's fast path for a current send session, 8 threads asking
//     for the same peer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "../tests/transport/peer_session_mesh.hpp"
#include "../tests/transport_send/sink_relay.hpp"
#include "platform/log.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "relay_lib/transport/batched_uni_sender.hpp"
#include "test_support/allocation_counter.hpp"

namespace senders_bench {

using platform::runtime::Runtime;
using platform::runtime::Task;
using relay_lib::transport::batched_uni_sender::BatchedUniSender;
using relay_lib::transport::completion_observer::CompletionObserver;

constexpr std::size_t PACKET_BYTES = 1'200;
constexpr std::int64_t PACKETS_PER_ROUND = 1'024;

Task<void> send_until_done(BatchedUniSender sender, std::shared_ptr<std::atomic<std::int64_t>> left,
                           std::shared_ptr<std::atomic<std::int64_t>> failed) {
  const std::vector<std::uint8_t> packet(PACKET_BYTES, 0x5c);
  while (left->fetch_sub(1) > 0) {
    auto sent = co_await sender.send_borrowed(packet, std::nullopt);
    if (!sent) failed->fetch_add(1);
  }
}

Task<void> batched_throughput(benchmark::State& state) {
  relay_lib::transport::send_testing::SinkOptions options;
  auto sink = co_await relay_lib::transport::send_testing::start_sink(std::move(options));
  if (!sink) {
    state.SkipWithError(sink.error().c_str());
    co_return;
  }
  auto sender = BatchedUniSender::with_observer(sink->connection, std::make_shared<CompletionObserver>());
  const auto concurrency = static_cast<std::size_t>(state.range(0));
  auto failed = std::make_shared<std::atomic<std::int64_t>>(0);
  std::size_t streams_before = sink->log->count.load();
  for (auto _ : state) {
    auto left = std::make_shared<std::atomic<std::int64_t>>(PACKETS_PER_ROUND);
    std::vector<platform::runtime::JoinHandle<void>> senders;
    for (std::size_t i = 0; i < concurrency; ++i) {
      senders.push_back(platform::runtime::spawn(send_until_done(*sender, left, failed)));
    }
    for (auto& running : senders) (void)co_await std::move(running);
  }
  if (failed->load() > 0) state.SkipWithError("a send failed");
  state.SetItemsProcessed(state.iterations() * PACKETS_PER_ROUND);
  state.SetBytesProcessed(state.iterations() * PACKETS_PER_ROUND * static_cast<std::int64_t>(PACKET_BYTES));
  state.counters["packets_per_stream"] = benchmark::Counter(
      static_cast<double>(state.iterations() * PACKETS_PER_ROUND) /
      static_cast<double>(std::max<std::size_t>(1, sink->log->count.load() - streams_before)));
}

void BM_BatchedSenderThroughput(benchmark::State& state) {
  platform::log::set_filter(*platform::log::Filter::parse("warn"));  // no observer summaries
  auto runtime = Runtime::multi_thread({.worker_threads = 4, .thread_name = "bench-send"});
  runtime.block_on(batched_throughput(state));
}
BENCHMARK(BM_BatchedSenderThroughput)->Arg(8)->Arg(32)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// An operation that is complete when first asked, so only the measurement is timed.
struct Ready {
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  std::expected<int, int> await_resume() const noexcept { return 1; }
};

relay_lib::metrics::RelayMetrics& shared_metrics() {
  static relay_lib::metrics::RelayMetrics metrics;
  return metrics;
}

void BM_MeasureSendPhaseContended(benchmark::State& state) {
  auto& metrics = shared_metrics();
  const std::uint64_t allocations_before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    // What `co_await metrics.measure_send_phase(...)` does for an operation already done.
    auto measured = metrics.measure_send_phase(relay_lib::metrics::SendPhaseScope::ReservedLiveSession,
                                               relay_lib::metrics::SendPhase::QuicWrite, Ready{});
    if (!measured.await_ready()) state.SkipWithError("not ready");
    benchmark::DoNotOptimize(measured.await_resume());
  }
  if (test_support::allocations_on_this_thread() != allocations_before) state.SkipWithError("measurement allocated");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeasureSendPhaseContended)->Threads(8)->UseRealTime();

namespace peer = relay_lib::transport::peer_authentication;

// Two identities with a send session between them, established once on a runtime that
// stays for the whole process.
struct EstablishedSession {
  EstablishedSession() : runtime(Runtime::current_thread()) { ready = runtime.block_on(establish(this)); }
  // Inside the runtime: the managers read its clock.
  static Task<bool> establish(EstablishedSession* self) {
    auto& initiator = self->mesh.add(1);
    const auto& responder = self->mesh.add(2);
    self->manager = initiator.manager;
    self->transport.emplace(self->mesh.transport(initiator));
    self->peer_text = responder.text;
    auto session = co_await self->manager->ensure_sender(*self->transport, self->peer_text);
    co_return session.has_value();
  }

  Runtime runtime;
  peer::test::PeerSessionMesh mesh;
  std::shared_ptr<peer::PeerSessionManager> manager;
  std::optional<peer::test::PeerSessionMesh::Transport> transport;
  std::string peer_text;
  bool ready = false;
};

EstablishedSession& established() {
  static EstablishedSession session;
  return session;
}

Task<void> ask_current_sender(benchmark::State& state, EstablishedSession& session) {
  for (auto _ : state) {
    auto current = co_await session.manager->ensure_sender(*session.transport, session.peer_text);
    if (!current) state.SkipWithError("no current session");
    benchmark::DoNotOptimize(current);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EnsureSenderFastPath(benchmark::State& state) {
  EstablishedSession& session = established();
  if (!session.ready) {
    state.SkipWithError("session setup failed");
    return;
  }
  auto runtime = Runtime::current_thread();
  runtime.block_on(ask_current_sender(state, session));
}
BENCHMARK(BM_EnsureSenderFastPath)->Threads(8)->UseRealTime();

}  // namespace senders_bench
