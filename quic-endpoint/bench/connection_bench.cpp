// Our client and our server on loopback: short streams per second, the latency of a small
// write to its read on the other side, handshakes per second, and the memory an idle
// connection holds.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "quic_peer/configs.hpp"
#include "quic_peer/ngtcp2_peer.hpp"
#include "quic_peer/server.hpp"
#include "quic_peer/sockets.hpp"
#include "veltra/endpoint.hpp"

namespace connection_bench {

using platform::runtime::Task;
using Clock = std::chrono::steady_clock;

const veltra_proto::IpAddress LOOPBACK = veltra_proto::IpAddress::v4({127, 0, 0, 1});

std::shared_ptr<const veltra_proto::EndpointConfig> endpoint_config() {
  return std::make_shared<const veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default());
}

struct Endpoints {
  veltra::Endpoint server;
  veltra::Endpoint client;
  veltra_proto::SocketAddress address;
};

// A server of ours (not serving: the caller accepts) and a client, on the current runtime.
std::optional<Endpoints> endpoints() {
  auto certificate = quic_peer::self_signed_certificate("localhost");
  if (!certificate) return std::nullopt;
  auto transport = std::make_shared<veltra_proto::TransportConfig>();
  transport->max_concurrent_uni_streams(veltra::VarInt::from_u32(1000));
  auto server_config = quic_peer::server_config(*certificate, {quic_peer::ALPN_ECHO}, transport);
  auto client_config = quic_peer::client_config({quic_peer::ALPN_ECHO});
  auto server_fd = quic_peer::bind_udp({LOOPBACK, 0});
  auto client_fd = quic_peer::bind_udp({LOOPBACK, 0});
  if (!server_config || !client_config || !server_fd || !client_fd) return std::nullopt;
  auto server = veltra::Endpoint::create(endpoint_config(), *server_config, *server_fd, veltra::default_runtime());
  auto client = veltra::Endpoint::create(endpoint_config(), nullptr, *client_fd, veltra::default_runtime());
  if (!server || !client) return std::nullopt;
  client->set_default_client_config(*client_config);
  auto address = server->local_addr();
  if (!address) return std::nullopt;
  return Endpoints{*server, *client, *address};
}

Task<std::optional<veltra::Connection>> connect(veltra::Endpoint client, veltra_proto::SocketAddress address) {
  auto connecting = client.connect(address, "localhost");
  if (!connecting) co_return std::nullopt;
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return std::nullopt;
  co_return std::move(*connection);
}

// ---- Streams per second: open a unidirectional stream, write 48 KiB, finish ----

constexpr std::size_t STREAM_BYTES = 48 * 1024;
constexpr std::size_t STREAMS = 3000;

Task<std::optional<double>> short_streams() {
  auto pair = endpoints();
  if (!pair) co_return std::nullopt;
  auto stats = std::make_shared<quic_peer::ServerStats>();
  platform::runtime::spawn(quic_peer::serve(pair->server, stats)).detach();
  auto connection = co_await connect(pair->client, pair->address);
  if (!connection) co_return std::nullopt;
  const std::vector<std::uint8_t> payload(STREAM_BYTES, 0x5a);
  const auto started = Clock::now();
  for (std::size_t i = 0; i < STREAMS; ++i) {
    auto stream = co_await connection->open_uni();
    if (!stream) co_return std::nullopt;
    if (!co_await stream->write_all(payload) || !stream->finish()) co_return std::nullopt;
  }
  while (stats->sink_streams.load() < STREAMS) co_await platform::runtime::sleep(std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  connection->close(veltra::VarInt(), {});
  co_return static_cast<double>(STREAMS) / seconds;
}

void BM_OpenWrite48KiBFinish(benchmark::State& state) {
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "bench"});
  for (auto _ : state) {
    const auto rate = runtime.block_on(short_streams());
    if (!rate) {
      state.SkipWithError("streams failed");
      return;
    }
    state.counters["streams_per_s"] = *rate;
    state.SetIterationTime(static_cast<double>(STREAMS) / *rate);
  }
}
BENCHMARK(BM_OpenWrite48KiBFinish)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Latency of a 1,200-byte write to its read on the other side ----

constexpr std::size_t SAMPLES = 2000;
constexpr std::size_t MESSAGE = 1200;

// Reads the stream and reports the instant every full message arrived.
Task<void> stamp_arrivals(veltra::Endpoint server, platform::runtime::mpsc::UnboundedSender<Clock::time_point> out) {
  auto connecting = co_await server.accept();
  if (!connecting) co_return;
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return;
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return;
  std::size_t pending = 0;
  for (;;) {
    auto chunk = co_await stream->read_chunk(1 << 16, true);
    if (!chunk || !*chunk) break;
    pending += (*chunk)->bytes.size();
    while (pending >= MESSAGE) {
      pending -= MESSAGE;
      (void)out.send(Clock::now());
    }
  }
  co_await connection->closed();
}

Task<std::vector<double>> write_to_read_latency() {
  std::vector<double> micros;
  auto pair = endpoints();
  if (!pair) co_return micros;
  auto [arrivals_tx, arrivals] = platform::runtime::mpsc::unbounded_channel<Clock::time_point>();
  platform::runtime::spawn(stamp_arrivals(pair->server, std::move(arrivals_tx))).detach();
  auto connection = co_await connect(pair->client, pair->address);
  if (!connection) co_return micros;
  auto stream = co_await connection->open_uni();
  if (!stream) co_return micros;
  const std::vector<std::uint8_t> message(MESSAGE, 0x42);
  for (std::size_t i = 0; i < SAMPLES + 100; ++i) {
    const auto written = Clock::now();
    if (!co_await stream->write_all(message)) break;
    auto arrived = co_await arrivals.recv();
    if (!arrived) break;
    if (i >= 100) micros.push_back(std::chrono::duration<double, std::micro>(*arrived - written).count());
  }
  connection->close(veltra::VarInt(), {});
  co_return micros;
}

void BM_WriteToReadLatency1200Bytes(benchmark::State& state) {
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "bench"});
  for (auto _ : state) {
    auto micros = runtime.block_on(write_to_read_latency());
    if (micros.size() < SAMPLES) {
      state.SkipWithError("the stream failed");
      return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.SetIterationTime(micros[micros.size() / 2] / 1e6);
  }
}
BENCHMARK(BM_WriteToReadLatency1200Bytes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- Handshakes per second ----

constexpr std::size_t HANDSHAKES = 400;
constexpr std::size_t IN_PARALLEL = 8;

Task<std::size_t> handshake_series(veltra::Endpoint client, veltra_proto::SocketAddress address, std::size_t count) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto connection = co_await connect(client, address);
    if (!connection) break;
    connection->close(veltra::VarInt(), {});
    ++done;
  }
  co_return done;
}

Task<std::optional<double>> handshakes() {
  auto pair = endpoints();
  if (!pair) co_return std::nullopt;
  platform::runtime::spawn(quic_peer::serve(pair->server, std::make_shared<quic_peer::ServerStats>())).detach();
  const auto started = Clock::now();
  std::vector<platform::runtime::JoinHandle<std::size_t>> series;
  for (std::size_t i = 0; i < IN_PARALLEL; ++i) {
    series.push_back(platform::runtime::spawn(handshake_series(pair->client, pair->address, HANDSHAKES / IN_PARALLEL)));
  }
  std::size_t done = 0;
  for (auto& one : series) {
    auto finished = co_await std::move(one);
    if (finished) done += *finished;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (done != HANDSHAKES) co_return std::nullopt;
  co_return static_cast<double>(done) / seconds;
}

void BM_Handshakes(benchmark::State& state) {
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "bench"});
  for (auto _ : state) {
    const auto rate = runtime.block_on(handshakes());
    if (!rate) {
      state.SkipWithError("handshakes failed");
      return;
    }
    state.counters["handshakes_per_s"] = *rate;
    state.counters["threads"] = 2;
    state.SetIterationTime(static_cast<double>(HANDSHAKES) / *rate);
  }
}
BENCHMARK(BM_Handshakes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Memory per idle connection, client side, at 1,000 connections ----

constexpr std::size_t IDLE_CONNECTIONS = 1000;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The server is our test server in a child process, so this process holds client ends only.
Task<std::optional<double>> idle_connection_bytes(veltra_proto::SocketAddress server) {
  auto fd = quic_peer::bind_udp({LOOPBACK, 0});
  auto config = quic_peer::client_config({quic_peer::ALPN_ECHO});
  if (!fd || !config) co_return std::nullopt;
  auto client = veltra::Endpoint::create(endpoint_config(), nullptr, *fd, veltra::default_runtime());
  if (!client) co_return std::nullopt;
  client->set_default_client_config(*config);
  // One warm-up connection, so that lazily made process-wide state is not counted.
  auto warm = co_await connect(*client, server);
  if (!warm) co_return std::nullopt;
  co_await platform::runtime::sleep(std::chrono::milliseconds(100));
  std::vector<veltra::Connection> open;
  open.reserve(IDLE_CONNECTIONS);
  const std::size_t reserved = heap_in_use();
  for (std::size_t i = 0; i < IDLE_CONNECTIONS; ++i) {
    auto connection = co_await connect(*client, server);
    if (!connection) co_return std::nullopt;
    open.push_back(std::move(*connection));
  }
  // Let every handshake's last packets be acknowledged and the connections go idle.
  co_await platform::runtime::sleep(std::chrono::milliseconds(500));
  const std::size_t after = heap_in_use();
  for (const auto& connection : open) connection.close(veltra::VarInt(), {});
  // The handles' own storage was reserved before counting started.
  const double per_connection =
      (static_cast<double>(after) - static_cast<double>(reserved)) / static_cast<double>(IDLE_CONNECTIONS);
  co_return per_connection;
}

void BM_MemoryPerIdleConnection(benchmark::State& state) {
  auto output = test_support::TemporaryFolder::create("bench-server-");
  const auto port = quic_peer::free_udp_port(LOOPBACK);
  if (!output || !port) {
    state.SkipWithError("no port");
    return;
  }
  const veltra_proto::SocketAddress address{LOOPBACK, *port};
  auto server = quic_peer::ChildProcess::spawn({QUIC_TEST_SERVER, "--listen", veltra_proto::to_string(address)},
                                               output->path() / "server.log");
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  while (quic_peer::read_text(output->path() / "server.log").find("listening") == std::string::npos) {
    if (server->wait_for(std::chrono::milliseconds(5))) {
      state.SkipWithError("the test server did not start");
      return;
    }
  }
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "bench"});
  for (auto _ : state) {
    const auto bytes = runtime.block_on(idle_connection_bytes(address));
    if (!bytes) {
      state.SkipWithError("connections failed");
      return;
    }
    state.counters["bytes_per_idle_connection"] = *bytes;
    state.SetIterationTime(1);
  }
  server->terminate();
  server->wait_for(std::chrono::seconds(5));
}
BENCHMARK(BM_MemoryPerIdleConnection)->Iterations(1)->UseManualTime();

}  // namespace connection_bench
