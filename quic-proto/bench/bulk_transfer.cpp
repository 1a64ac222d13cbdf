// A bulk transfer from a client to a server connection in memory, over a zero-delay link
// of unlimited rate: every datagram one side sends is handed to the other at once. What it
// costs per byte is the whole protocol machine: stream framing, packet protection both
// ways, acknowledgements, loss detection and congestion control.
//
// The fair baseline is the protection alone: sealing and opening the same bytes in packets
// of the same size with the same keys. The ratio counter is baseline time / transfer time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "../tests/connection/connection_pair.hpp"
#include "veltra_proto/crypto/initial.hpp"

namespace veltra_proto::connection {
namespace bulk_transfer_bench {

constexpr std::size_t TRANSFER_BYTES = 16 << 20;
constexpr std::size_t WRITE_CHUNK = 256 * 1024;
constexpr std::size_t MAX_DATAGRAMS = 10;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Hands one datagram to a connection as its endpoint would. Both sides announce
// grease_quic_bit, so either may clear the fixed bit.
void deliver(test::ConnectionPair& pair, Connection& to, ByteView datagram) {
  const std::uint32_t versions[] = {crypto::QUIC_VERSION_1};
  auto decoded = PartialDecode::decode(BytesMut::copy_from(datagram), packet::FixedLengthConnectionIdParser{8}, versions,
                                       true);
  if (!decoded) std::abort();
  const SocketAddress& from = &to == pair.server.get() ? pair.client_address : pair.server_address;
  to.handle_event(ConnectionEvent{
      DatagramConnectionEvent{pair.now, from, std::nullopt, std::move(decoded->packet), std::move(decoded->rest)}});
}

// Moves every datagram a connection has to send to its peer; the number moved.
std::size_t pump(test::ConnectionPair& pair, Connection& from, Connection& to, std::vector<std::uint8_t>& buf,
                 std::uint64_t& wire_bytes) {
  std::size_t moved = 0;
  for (;;) {
    buf.clear();
    const auto transmit = from.poll_transmit(pair.now, MAX_DATAGRAMS, buf);
    if (!transmit) return moved;
    const std::size_t stride = transmit->segment_size.value_or(transmit->size);
    for (std::size_t at = 0; at < transmit->size; at += stride) {
      const std::size_t len = std::min(stride, transmit->size - at);
      deliver(pair, to, ByteView(buf).subspan(at, len));
      wire_bytes += len;
      ++moved;
    }
  }
}

// Runs both sides until neither sends; then lets virtual time reach the next timer.
void settle(test::ConnectionPair& pair, std::vector<std::uint8_t>& buf, std::uint64_t& wire_bytes) {
  const std::size_t moved = pump(pair, *pair.client, *pair.server, buf, wire_bytes) +
                            pump(pair, *pair.server, *pair.client, buf, wire_bytes);
  if (moved != 0) return;
  std::optional<Instant> next = pair.client->poll_timeout();
  if (auto server = pair.server->poll_timeout(); server && (!next || *server < *next)) next = server;
  // Nothing to send and nothing to wait for: the transfer stalled.
  if (!next) std::abort();
  pair.now = std::max(pair.now, *next);
  pair.client->handle_timeout(pair.now);
  pair.server->handle_timeout(pair.now);
}

// One stream of TRANSFER_BYTES, written as fast as the client takes it and read whole.
std::uint64_t transfer(test::ConnectionPair& pair, std::vector<std::uint8_t>& buf) {
  const std::vector<std::uint8_t> chunk(WRITE_CHUNK, 0x5a);
  const StreamId id = *pair.client->streams().open(Dir::Uni);
  std::optional<StreamId> peer;
  std::size_t written = 0;
  std::size_t received = 0;
  std::uint64_t wire_bytes = 0;
  while (received < TRANSFER_BYTES) {
    if (written < TRANSFER_BYTES) {
      const std::size_t want = std::min(WRITE_CHUNK, TRANSFER_BYTES - written);
      if (auto wrote = pair.client->send_stream(id).write(ByteView(chunk).first(want))) written += wrote->bytes;
    }
    settle(pair, buf, wire_bytes);
    if (!peer) peer = pair.server->streams().accept(Dir::Uni);
    if (peer) {
      auto chunks = pair.server->recv_stream(*peer).read(true);
      if (chunks) {
        while (auto next = chunks->next(1 << 20)) {
          if (!*next) break;
          received += (*next)->bytes.size();
        }
        chunks->finalize();
      }
    }
  }
  return wire_bytes;
}

double protection_ns_per_byte();

std::unique_ptr<test::ConnectionPair> established_pair() {
  auto pair = std::make_unique<test::ConnectionPair>();
  std::vector<std::uint8_t> buf;
  std::uint64_t wire = 0;
  for (int round = 0; round < 100 && !(pair->client->state().is_established() &&
                                       pair->server->state().is_established());
       ++round) {
    settle(*pair, buf, wire);
  }
  if (!pair->client->state().is_established()) std::abort();
  return pair;
}

void BM_BulkTransferInMemory(benchmark::State& state) {
  auto pair = established_pair();
  std::vector<std::uint8_t> buf;
  double cpu = 0;
  std::uint64_t wire_bytes = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    wire_bytes += transfer(*pair, buf);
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
