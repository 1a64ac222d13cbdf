// What short streams leave behind: our client and our server in this process on loopback,
// the client opening unidirectional streams one after another (4 KiB each, finished), the
// server reading each to its end, as the road carries packets. Heap in use and resident
// size after 100, 10,100 and 20,100 streams, each also after malloc_trim, and
// the part of the heap that is the process-wide cache of idle send blocks (bounded, filled
// once). Per stream, the heap less that cache should not grow.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "quic_peer/configs.hpp"
#include "quic_peer/sockets.hpp"
#include "veltra/endpoint.hpp"
#include "veltra_proto/connection/streams/send.hpp"

namespace stream_memory_bench {

using platform::runtime::Task;

const veltra_proto::IpAddress LOOPBACK = veltra_proto::IpAddress::v4({127, 0, 0, 1});
constexpr std::size_t STREAM_BYTES = 4 * 1024;
constexpr std::size_t FIRST_STREAMS = 100;
constexpr std::size_t MORE_STREAMS = 10'000;
// The road's limit of concurrent unidirectional streams.
constexpr std::uint32_t CONCURRENT_STREAMS = 1'025;

struct Memory {
  double heap = 0;         // bytes in use (mallinfo2)
  double idle_blocks = 0;  // bytes of that in the process-wide cache of idle send blocks
  double resident = 0;     // bytes (statm)
};

Memory measure() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  using veltra_proto::connection::streams::SendChunkPool;
  return {static_cast<double>(mallinfo2().uordblks),
          static_cast<double>(SendChunkPool::idle_blocks() * SendChunkPool::BLOCK_SIZE),
          static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE))};
}

struct Endpoints {
  veltra::Endpoint server;
  veltra::Endpoint client;
  veltra_proto::SocketAddress address;
};

std::optional<Endpoints> endpoints() {
  auto certificate = quic_peer::self_signed_certificate("localhost");
  if (!certificate) return std::nullopt;
  auto transport = std::make_shared<veltra_proto::TransportConfig>();
  transport->max_concurrent_uni_streams(veltra::VarInt::from_u32(CONCURRENT_STREAMS));
  auto server_config = quic_peer::server_config(*certificate, {quic_peer::ALPN_ECHO}, transport);
  auto client_config = quic_peer::client_config({quic_peer::ALPN_ECHO}, transport);
  auto server_fd = quic_peer::bind_udp({LOOPBACK, 0});
  auto client_fd = quic_peer::bind_udp({LOOPBACK, 0});
  if (!server_config || !client_config || !server_fd || !client_fd) return std::nullopt;
  auto config = std::make_shared<const veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default());
  auto server = veltra::Endpoint::create(config, *server_config, *server_fd, veltra::default_runtime());
  auto client = veltra::Endpoint::create(config, nullptr, *client_fd, veltra::default_runtime());
  if (!server || !client) return std::nullopt;
  client->set_default_client_config(*client_config);
  auto address = server->local_addr();
  if (!address) return std::nullopt;
  return Endpoints{*server, *client, *address};
}

Task<void> read_one(veltra::RecvStream stream, std::shared_ptr<std::atomic<std::size_t>> read) {
  auto bytes = co_await std::move(stream).read_to_end(STREAM_BYTES);
  if (bytes && bytes->size() == STREAM_BYTES) read->fetch_add(1);
}

// Every stream the client opens is read to its end by a task of its own.
Task<void> serve(veltra::Endpoint server, std::shared_ptr<std::atomic<std::size_t>> read) {
  auto connecting = co_await server.accept();
  if (!connecting) co_return;
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return;
  for (;;) {
    auto stream = co_await connection->accept_uni();
    if (!stream) co_return;
    platform::runtime::spawn(read_one(std::move(*stream), read)).detach();
  }
}

Task<bool> send_streams(const veltra::Connection& connection, std::size_t count,
                        const std::shared_ptr<std::atomic<std::size_t>>& read, std::size_t read_before) {
  const std::vector<std::uint8_t> payload(STREAM_BYTES, 0x5a);
  for (std::size_t i = 0; i < count; ++i) {
    auto stream = co_await connection.open_uni();
    if (!stream) co_return false;
    if (!co_await stream->write_all(payload) || !stream->finish()) co_return false;
  }
  const auto limit = platform::runtime::now() + std::chrono::seconds(60);
  while (read->load() < read_before + count) {
    if (platform::runtime::now() > limit) co_return false;
    co_await platform::runtime::sleep(std::chrono::milliseconds(1));
  }
  // The last acknowledgements free the client's send records.
  co_await platform::runtime::sleep(std::chrono::milliseconds(300));
  co_return true;
}

// After each step of streams, untrimmed and after malloc_trim.
struct Step {
  std::size_t streams = 0;
  Memory untrimmed;
  Memory trimmed;
};

Task<std::optional<std::vector<Step>>> streams_on_one_connection() {
  auto pair = endpoints();
  if (!pair) co_return std::nullopt;
  auto read = std::make_shared<std::atomic<std::size_t>>(0);
  platform::runtime::spawn(serve(pair->server, read)).detach();
  auto connecting = pair->client.connect(pair->address, "localhost");
  if (!connecting) co_return std::nullopt;
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return std::nullopt;

  std::vector<Step> steps;
  std::size_t total = 0;
  // A second step of 10,000 tells growth per stream from caches filling up once.
  for (const std::size_t count : {FIRST_STREAMS, MORE_STREAMS, MORE_STREAMS}) {
    if (!co_await send_streams(*connection, count, read, total)) co_return std::nullopt;
    total += count;
    Step step{total, measure(), {}};
    malloc_trim(0);
    step.trimmed = measure();
    steps.push_back(step);
  }
  connection->close(veltra::VarInt(), {});
  co_return steps;
}

void BM_MemoryAfterShortStreams(benchmark::State& state) {
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "bench"});
  for (auto _ : state) {
    const auto steps = runtime.block_on(streams_on_one_connection());
    if (!steps) {
      state.SkipWithError("streams failed");
      return;
    }
    for (const Step& step : *steps) {
      const std::string after = "_after_" + std::to_string(step.streams);
      state.counters["heap" + after] = step.untrimmed.heap;
      state.counters["heap_trimmed" + after] = step.trimmed.heap;
      state.counters["idle_send_blocks" + after] = step.trimmed.idle_blocks;
      state.counters["rss" + after] = step.untrimmed.resident;
      state.counters["rss_trimmed" + after] = step.trimmed.resident;
    }
    const Step& first = steps->front();
    const Step& last = steps->back();
    const auto less_blocks = [](const Memory& memory) { return memory.heap - memory.idle_blocks; };
    state.counters["heap_bytes_per_stream"] = (less_blocks(last.trimmed) - less_blocks(first.trimmed)) /
                                              static_cast<double>(last.streams - first.streams);
    state.counters["rss_ratio"] = last.trimmed.resident / first.trimmed.resident;
    state.counters["threads"] = 2;
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_MemoryAfterShortStreams)->Iterations(1)->UseManualTime();

}  // namespace stream_memory_bench
