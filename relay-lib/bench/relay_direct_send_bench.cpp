// Direct sends through the test relay on loopback: client A writes each signed packet on a
// unidirectional stream of its own (direct::send_direct_until, offered to the connection's
// completion observer), the relay reads it whole, checks it and forwards it on a new stream
// to client B, with one or 16 packets in flight; each packet's latency runs from the start of
// its send to B having read it whole.
// Reported: packets/s (items), MB/s (bytes), and the p50 and p99 latency in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/transport/batched_uni_sender/direct.hpp"
#include "relay_lib/transport/quic/client_config.hpp"
#include "relay_lib/transport/quic/connection_binding.hpp"
#include "relay_lib/transport/quic_client.hpp"
#include "test_relay/handshake_client.hpp"
#include "test_relay/relay_messages.hpp"
#include "test_relay/test_relay.hpp"

namespace {

using platform::runtime::Task;
using relay_lib::transport::quic_client::QuicClient;

// At most this many packets in flight (the second argument is the window used).
constexpr std::size_t MAX_WINDOW = 16;
// Packets are made once and sent again in turn; each carries its slot after a marker.
constexpr std::size_t SLOTS = 4 * MAX_WINDOW;
constexpr std::uint8_t MARKER[8] = {'b', 'e', 'n', 'c', 'h', 's', 'e', 'q'};

struct Flight {
  explicit Flight(std::size_t in_flight) : window(in_flight) {}

  std::mutex mutex;
  std::vector<platform::Instant> sent_at = std::vector<platform::Instant>(SLOTS);
  std::vector<double> latencies_us;
  std::uint64_t received = 0;
  platform::runtime::Semaphore window;
};

std::optional<std::size_t> slot_of(platform::ByteView bytes) {
  const auto found = std::search(bytes.begin(), bytes.end(), std::begin(MARKER), std::end(MARKER));
  if (bytes.end() - found < static_cast<std::ptrdiff_t>(sizeof MARKER + 1)) return std::nullopt;
  return found[sizeof MARKER];
}

Task<void> read_one(std::shared_ptr<Flight> flight, veltra::RecvStream stream) {
  auto bytes = co_await std::move(stream).read_to_end(relay_lib::transport::quic_client::MAX_RESPONSE_BYTES);
  if (!bytes) co_return;
  const auto slot = slot_of(bytes->view());
  if (!slot || *slot >= SLOTS) co_return;
  {
    std::lock_guard lock(flight->mutex);
    const auto elapsed = platform::runtime::now() - flight->sent_at[*slot];
    flight->latencies_us.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    ++flight->received;
  }
  flight->window.add_permits(1);
}

// Owns what the borrowed send needs until it ends.
Task<void> send_direct(veltra::Connection connection,
                       std::shared_ptr<relay_lib::transport::completion_observer::CompletionObserver> observer,
                       std::vector<std::uint8_t> packet) {
  auto sent = co_await relay_lib::transport::batched_uni_sender::direct::send_direct_until(
      connection, *observer, platform::ByteView(packet), std::nullopt);
  (void)sent;
}

Task<void> receive(std::shared_ptr<Flight> flight, veltra::Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return;
    platform::runtime::spawn(read_one(flight, std::move(*stream))).detach();
  }
}

struct Side {
  relay_lib::crypto::SigningKey key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  std::optional<QuicClient> client;
};

Task<bool> attach(Side& side, const veltra_proto::SocketAddress& relay) {
  auto client = QuicClient::new_with_client_config(relay_lib::transport::quic::make_client_config());
  if (!client) co_return false;
  const std::vector<veltra_proto::SocketAddress> addresses{relay};
  auto attempt = co_await client->dial(addresses);
  if (!attempt) co_return false;
  client->install(std::move(*attempt));
  side.client.emplace(std::move(*client));
  const test_relay::HandshakeClient handshaker(side.key);
  const auto binding = relay_lib::transport::channel_handshake::channel_exporter_binding(*side.client->connection());
  if (!binding) co_return false;
  auto request = handshaker.request(*binding);
  if (!request) co_return false;
  auto answer = co_await side.client->send_message_with_response(request->bytes, std::chrono::seconds(5));
  if (!answer) co_return false;
  co_return handshaker.check_answer(*answer, binding, request->challenge).has_value();
}

Task<void> run(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  auto relay = test_relay::TestRelay::start({});
  if (!relay) {
    state.SkipWithError(relay.error().c_str());
    co_return;
  }
  Side a;
  Side b;
  const bool attached_a = co_await attach(a, (*relay)->address());
  const bool attached_b = co_await attach(b, (*relay)->address());
  if (!attached_a || !attached_b) {
    state.SkipWithError("a client could not attach to the relay");
    co_return;
  }
  std::vector<std::vector<std::uint8_t>> packets;
  const test_relay::RelaySigner signer{a.key, a.identity, relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                      platform::system_clock()};
  for (std::size_t slot = 0; slot < SLOTS; ++slot) {
    std::vector<std::uint8_t> data(payload, 0x5a);
    std::memcpy(data.data(), MARKER, sizeof MARKER);
    data[sizeof MARKER] = static_cast<std::uint8_t>(slot);
    auto packet = test_relay::sign_relay_message(signer, std::move(data), 41, b.identity);
    if (!packet) {
      state.SkipWithError(packet.error().c_str());
      co_return;
    }
    packets.push_back(std::move(*packet));
  }
  auto flight = std::make_shared<Flight>(static_cast<std::size_t>(state.range(1)));
  platform::runtime::spawn(receive(flight, *b.client->connection())).detach();

  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto permit = co_await flight->window.acquire();
    if (!permit) break;
    permit->forget();
    const std::size_t slot = sent % SLOTS;
    {
      std::lock_guard lock(flight->mutex);
      flight->sent_at[slot] = platform::runtime::now();
    }
    bytes += packets[slot].size();
    platform::runtime::spawn(send_direct(*a.client->connection(), a.client->completion_observer(), packets[slot]))
        .detach();
    ++sent;
  }
  // Everything sent is received before the clock stops counting the run.
  while (true) {
    {
      std::lock_guard lock(flight->mutex);
      if (flight->received >= sent) break;
    }
    co_await platform::runtime::sleep(std::chrono::microseconds(100));
  }
  std::vector<double> latencies;
  {
    std::lock_guard lock(flight->mutex);
    latencies = flight->latencies_us;
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, std::size_t(p * latencies.size()))];
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  a.client->close();
  b.client->close();
}

void BM_RelayDirectSend(benchmark::State& state) {
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 3, .thread_name = "relay-bench"});
  runtime.block_on(run(state));
}
BENCHMARK(BM_RelayDirectSend)
    ->ArgNames({"payload", "in_flight"})
    ->ArgsProduct({{1'200, 48 * 1024}, {1, 16}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
