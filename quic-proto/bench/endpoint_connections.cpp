// Whole connections through the protocol endpoints of a client and a server on the network
// simulator, over a zero-delay link of unlimited rate: handshakes per second, the memory an
// established idle connection holds, and a bulk transfer with endpoint routing included.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "../tests/sim/sim_fixture.hpp"
#include "../tests/sim/transfer.hpp"

namespace veltra_proto::sim {
namespace endpoint_connections_bench {

using EventKind = connection::Event::Kind;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::unique_ptr<SimPair> zero_delay_pair() {
  SimSetup setup;
  setup.to_server = {};
  setup.to_client = {};
  return std::make_unique<SimPair>(std::move(setup));
}

// Starts one more connection and runs until both sides report it connected.
void handshake_once(SimPair& pair) {
  const std::size_t index = pair.server.connections().size();
  ConnectionSlot& slot = pair.connect();
  const bool connected = pair.run_until(
      [&] {
        return slot.saw(EventKind::Connected) && pair.server.connections().size() > index &&
               pair.server.connections()[index].saw(EventKind::Connected);
      },
      5s);
  if (!connected) std::abort();
}

// Client and server connections are made, handshaken and forgotten; a fresh pair of endpoints
// every few hundred keeps the nodes' connection lists short.
void BM_EndpointHandshake(benchmark::State& state) {
  constexpr std::size_t PER_PAIR = 256;
  auto pair = zero_delay_pair();
  std::size_t on_pair = 0;
  for (auto _ : state) {
    if (on_pair == PER_PAIR) {
      state.PauseTiming();
      pair = zero_delay_pair();
      on_pair = 0;
      state.ResumeTiming();
    }
    handshake_once(*pair);
    pair->client.forget(pair->client.connections().back());
    pair->server.forget(pair->server.connections().back());
    ++on_pair;
  }
  state.counters["handshakes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EndpointHandshake)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Heap bytes per established connection left idle (the mean of a client's and a server's),
// endpoint routing entries included, after the handshake's acknowledgements and identifier
// exchanges have settled.
void BM_IdleConnectionMemory(benchmark::State& state) {
  constexpr std::size_t CONNECTIONS = 200;
  double per_connection = 0;
  for (auto _ : state) {
    auto pair = zero_delay_pair();
    handshake_once(*pair);  // first-use allocations of TLS and the endpoints
    if (!pair->sim.run_for(1s)) std::abort();
    const std::uint64_t before = heap_in_use();
    for (std::size_t i = 0; i < CONNECTIONS; ++i) handshake_once(*pair);
    if (!pair->sim.run_for(1s)) std::abort();
    const std::uint64_t after = heap_in_use();
    per_connection = static_cast<double>(after - before) / (2.0 * CONNECTIONS);
    if (pair->client.endpoint().open_connections() != CONNECTIONS + 1) std::abort();
  }
  state.counters["bytes_per_connection"] = per_connection;
}
BENCHMARK(BM_IdleConnectionMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// One stream of 64 MiB from client to server, every datagram through both endpoints.
void BM_EndpointBulkTransfer(benchmark::State& state) {
  constexpr std::uint64_t BYTES = 64ull << 20;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = zero_delay_pair();
    handshake_once(*pair);
    Transfer transfer(BYTES);
    pair->client.app = [&](Instant now, ConnectionSlot& slot) { transfer.send(now, slot); };
    pair->server.app = [&](Instant now, ConnectionSlot& slot) { transfer.receive(now, slot); };
    pair->sim.wake(pair->client_id);
    state.ResumeTiming();
    const double start = cpu_seconds();
    if (!pair->run_until([&] { return transfer.done(); }, 600s) || !transfer.intact()) std::abort();
    cpu += cpu_seconds() - start;
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(BYTES);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / bytes;
}
BENCHMARK(BM_EndpointBulkTransfer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace endpoint_connections_bench
}  // namespace veltra_proto::sim
