// A bulk transfer from a client to a server connection in memory, over a zero-delay link
// of unlimited rate: every datagram one side sends is handed to the other at once. What it
// costs per byte is the whole protocol machine: stream framing, packet protection both
// ways, acknowledgements, loss detection and congestion control. Each iteration is one
// stream, finished and read to its end, so that it gives its place in the server's stream
// limit back and one pair runs any number of iterations.
//
// The fair baseline is the protection alone: sealing and opening the same bytes in packets
// of the same size with the same keys. The ratio counter is baseline time / transfer time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "../tests/connection/in_memory_transfer.hpp"
#include "veltra_proto/crypto/initial.hpp"

namespace veltra_proto::connection {
namespace bulk_transfer_bench {

constexpr std::size_t TRANSFER_BYTES = 16 << 20;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double protection_ns_per_byte();

std::unique_ptr<test::ConnectionPair> established_pair(std::vector<std::uint8_t>& buf) {
  auto pair = std::make_unique<test::ConnectionPair>();
  if (!test::in_memory_transfer::establish(*pair, buf)) std::abort();
  return pair;
}

void BM_BulkTransferInMemory(benchmark::State& state) {
  std::vector<std::uint8_t> buf;
  auto pair = established_pair(buf);
  double cpu = 0;
  std::uint64_t wire_bytes = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    // A transfer that cannot complete (no stream to open, or a stall) ends the run.
    const auto wire = test::in_memory_transfer::transfer(*pair, buf, TRANSFER_BYTES);
    if (!wire) std::abort();
    wire_bytes += *wire;
    cpu += cpu_seconds() - start;
  }
  const double bytes = static_cast<double>(state.iterations()) * TRANSFER_BYTES;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_ns_per_byte"] = cpu * 1e9 / bytes;
  state.counters["protection_ratio"] = protection_ns_per_byte() / (cpu * 1e9 / bytes);
  state.counters["wire_overhead"] = static_cast<double>(wire_bytes) / bytes;
  state.counters["threads"] = 1;
}
BENCHMARK(BM_BulkTransferInMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The baseline: the same bytes sealed and opened in 1,200-byte packets, nothing else. CPU
// nanoseconds per byte.
double protection_ns_per_byte() {
  const ConnectionId cid(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  const crypto::Keys client = crypto::initial_keys(crypto::TlsVersion::V1, cid, Side::Client);
  const crypto::Keys server = crypto::initial_keys(crypto::TlsVersion::V1, cid, Side::Server);
  constexpr std::size_t PACKET = 1200;
  constexpr std::size_t HEADER = 11;
  const std::size_t payload = PACKET - HEADER - client.packet.local->tag_len();
  std::vector<std::uint8_t> packet(PACKET, 0x5a);
  std::uint64_t number = 0;
  const double start = cpu_seconds();
  for (std::size_t done = 0; done < TRANSFER_BYTES; done += payload) {
    client.packet.local->encrypt(number, packet, HEADER);
    BytesMut body = BytesMut::copy_from(ByteView(packet).subspan(HEADER));
    if (!server.packet.remote->decrypt(number, ByteView(packet).first(HEADER), body)) std::abort();
    ++number;
  }
  return (cpu_seconds() - start) * 1e9 / TRANSFER_BYTES;
}

void BM_ProtectionOnlyBaseline(benchmark::State& state) {
  double ns_per_byte = 0;
  for (auto _ : state) ns_per_byte += protection_ns_per_byte();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TRANSFER_BYTES));
  state.counters["cpu_ns_per_byte"] = ns_per_byte / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProtectionOnlyBaseline)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace bulk_transfer_bench
}  // namespace veltra_proto::connection
