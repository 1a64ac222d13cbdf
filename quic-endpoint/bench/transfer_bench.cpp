// Bulk transfer on loopback against the independent implementation's example programs, in
// one run: a 200 MB HTTP/3 download by our client from their server and by their client
// from their server, with Gbit/s and CPU seconds per GB of each client and the ratio of
// ours to theirs; their client from our server (our server's CPU per GB); and our client
// from our own server.
//
// CPU of our client is this process's (its runtime threads); theirs is the child
// process's. Their client writes the body to a file in /dev/shm; ours counts it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/runtime/runtime.hpp"
#include "quic_peer/configs.hpp"
#include "quic_peer/h3_client.hpp"
#include "quic_peer/ngtcp2_peer.hpp"
#include "quic_peer/pattern.hpp"
#include "quic_peer/server.hpp"
#include "quic_peer/sockets.hpp"
#include "veltra/endpoint.hpp"

namespace transfer_bench {

using platform::runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t LENGTH = 200'000'000;
constexpr double GB = 1e9;

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const veltra_proto::IpAddress LOOPBACK = veltra_proto::IpAddress::v4({127, 0, 0, 1});

std::shared_ptr<const veltra_proto::EndpointConfig> endpoint_config() {
  return std::make_shared<const veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default());
}

struct Measured {
  bool ok = false;
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  std::string error;
};

// Our client's download of `path` from `server`; the handshake is not timed.
Task<Measured> our_download(veltra_proto::SocketAddress server, std::string path) {
  Measured measured;
  auto fd = quic_peer::bind_udp({LOOPBACK, 0});
  auto config = quic_peer::client_config({quic_peer::ALPN_H3});
  if (!fd || !config) co_return measured;
  auto endpoint = veltra::Endpoint::create(endpoint_config(), nullptr, *fd, veltra::default_runtime());
  if (!endpoint) co_return measured;
  endpoint->set_default_client_config(*config);
  auto connecting = endpoint->connect(server, "localhost");
  if (!connecting) co_return measured;
  auto connection = co_await std::move(*connecting);
  if (!connection) {
    measured.error = veltra_proto::connection::to_string(connection.error());
    co_return measured;
  }
  auto h3 = co_await quic_peer::H3Client::start(*connection);
  if (!h3) {
    measured.error = h3.error();
    co_return measured;
  }
  const double cpu_before = process_cpu_seconds();
  const auto started = Clock::now();
  auto download = co_await h3->get("localhost", path, /*hash_body=*/false);
  measured.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  measured.cpu_seconds = process_cpu_seconds() - cpu_before;
  h3->close();
  co_await endpoint->wait_idle();
  if (!download) {
    measured.error = download.error();
    co_return measured;
  }
  measured.ok = download->status == 200;
  measured.bytes = download->bytes;
  co_return measured;
}

void report(benchmark::State& state, const std::string& prefix, const Measured& measured) {
  const double gbit = static_cast<double>(measured.bytes) * 8 / measured.seconds / 1e9;
  state.counters[prefix + "_Gbit_s"] = gbit;
  state.counters[prefix + "_cpu_s_per_GB"] = measured.cpu_seconds / (static_cast<double>(measured.bytes) / GB);
}

void BM_BulkDownloadAgainstTheIndependentServer(benchmark::State& state) {
  if (!quic_peer::ngtcp2_examples_available()) {
    state.SkipWithError("gtlsserver/gtlsclient missing");
    return;
  }
  auto root = test_support::TemporaryFolder::create("bench-www-");
  auto shm = test_support::TemporaryFolder::create("bench-dl-");
  if (!root || !shm || !quic_peer::write_pattern_file(root->path() / "file", LENGTH)) {
    state.SkipWithError("cannot write the served file");
    return;
  }
  auto server = quic_peer::Ngtcp2Server::start(root->path(), LOOPBACK, {"--max-window=64M", "--max-stream-window=64M"});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "bench"});
  for (auto _ : state) {
    const Measured ours = runtime.block_on(our_download(server->address(), "/file"));
    const auto theirs = quic_peer::run_gtlsclient(server->address(), "/file",
                                                  {"-q", "--download=" + shm->path().string()},
                                                  std::chrono::seconds(120));
    if (!ours.ok || ours.bytes != LENGTH) {
      state.SkipWithError(("our download failed: " + ours.error).c_str());
      return;
    }
    if (!theirs || !theirs->exit_status) {
      state.SkipWithError("their download failed");
      return;
    }
    Measured their;
    their.ok = true;
    their.bytes = LENGTH;
    their.seconds = std::chrono::duration<double>(theirs->wall).count();
    their.cpu_seconds = theirs->cpu_seconds;
    report(state, "ours", ours);
    report(state, "theirs", their);
    state.counters["ratio_ours_to_theirs"] = their.seconds / ours.seconds;
    state.SetIterationTime(ours.seconds);
  }
}
BENCHMARK(BM_BulkDownloadAgainstTheIndependentServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Our test server on loopback, serving until the runtime ends.
Task<std::optional<veltra_proto::SocketAddress>> start_our_server() {
  auto certificate = quic_peer::self_signed_certificate("localhost");
  if (!certificate) co_return std::nullopt;
  auto config = quic_peer::server_config(*certificate, {quic_peer::ALPN_H3});
  auto fd = quic_peer::bind_udp({LOOPBACK, 0});
  if (!config || !fd) co_return std::nullopt;
  auto server = veltra::Endpoint::create(endpoint_config(), *config, *fd, veltra::default_runtime());
  if (!server) co_return std::nullopt;
  auto address = server->local_addr();
  if (!address) co_return std::nullopt;
  platform::runtime::spawn(quic_peer::serve(*server, std::make_shared<quic_peer::ServerStats>())).detach();
  co_return *address;
}

Task<Measured> our_client_our_server() {
  const auto address = co_await start_our_server();
  if (!address) co_return Measured{};
  co_return co_await our_download(*address, "/" + std::to_string(LENGTH));
}

void BM_BulkDownloadTheirClientFromOurServer(benchmark::State& state) {
  if (!quic_peer::ngtcp2_examples_available()) {
    state.SkipWithError("gtlsserver/gtlsclient missing");
    return;
  }
  auto shm = test_support::TemporaryFolder::create("bench-dl-");
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "bench"});
  const auto address = runtime.block_on(start_our_server());
  if (!shm || !address) {
    state.SkipWithError("cannot start our server");
    return;
  }
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto theirs = quic_peer::run_gtlsclient(*address, "/" + std::to_string(LENGTH),
                                                  {"-q", "--download=" + shm->path().string()},
                                                  std::chrono::seconds(120));
    if (!theirs || !theirs->exit_status || *theirs->exit_status != 0) {
      state.SkipWithError("their download failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(theirs->wall).count();
    state.counters["Gbit_s"] = static_cast<double>(LENGTH) * 8 / seconds / 1e9;
    state.counters["our_server_cpu_s_per_GB"] = (process_cpu_seconds() - cpu_before) / (static_cast<double>(LENGTH) / GB);
    state.counters["their_client_cpu_s_per_GB"] = theirs->cpu_seconds / (static_cast<double>(LENGTH) / GB);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_BulkDownloadTheirClientFromOurServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BulkDownloadOurClientFromOurServer(benchmark::State& state) {
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "bench"});
  for (auto _ : state) {
    const Measured measured = runtime.block_on(our_client_our_server());
    if (!measured.ok || measured.bytes != LENGTH) {
      state.SkipWithError(("download failed: " + measured.error).c_str());
      return;
    }
    state.counters["Gbit_s"] = static_cast<double>(measured.bytes) * 8 / measured.seconds / 1e9;
    // Both ends run in this process.
    state.counters["cpu_s_per_GB_both_ends"] = measured.cpu_seconds / (static_cast<double>(measured.bytes) / GB);
    state.SetIterationTime(measured.seconds);
  }
}
BENCHMARK(BM_BulkDownloadOurClientFromOurServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace transfer_bench
