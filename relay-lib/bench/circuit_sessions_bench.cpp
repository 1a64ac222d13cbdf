// Circuit sessions: onion building per block (a lease's prepared route against fresh
// per-layer agreements), session-routed blocks built and mined at the default express
// difficulty and at an assigned one, with the raw AES-256-GCM and BLAKE3 work such a block
// contains measured as its baseline in the same run, the answer check of a verification,
// and whole two-phase verifications against the test relay on loopback.

#include <benchmark/benchmark.h>

#include "../tests/circuit_sessions/hop_sessions.hpp"
#include "../tests/circuit_sessions/loopback_world.hpp"
#include <time.h>

#include "platform/blake3.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/onion.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/session/session_state.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/mining/session_packet.hpp"
#include "test_relay/circuit_setup.hpp"

namespace {

using namespace relay_lib;
using namespace relay_lib::circuit;
using namespace std::chrono_literals;
using circuit::testing::HopWorld;
using circuit::testing::Peer;
using Bytes = std::vector<std::uint8_t>;

NodePath path_of(const std::vector<Peer>& peers) {
  NodePath path;
  for (const Peer& peer : peers) path.push_back(Node::create(peer.text, "127.0.0.1", 443, dht::routing::RELAY_NODE));
  return path;
}

// Three relays between source and target; range(0) 1: the lease's prepared route, 0: a
// fresh agreement per layer.
void BM_OnionBuildPerBlock(benchmark::State& state) {
  const std::vector<Peer> peers(5);
  const NodePath path = path_of(peers);
  const bool prepared = state.range(0) == 1;
  auto route = onion::PreparedOnionRoute::for_circuit(std::span<const Node>(path.data(), 4), {peers[4].text, true});
  onion::Commitment commitment{};
  for (auto _ : state) {
    auto built = prepared ? route->build_with_setup(commitment, peers[0].key, {})
                          : onion::build_setup_route(path, commitment, peers[0].key, {});
    benchmark::DoNotOptimize(built);
  }
  state.SetLabel(prepared ? "prepared" : "recipient");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnionBuildPerBlock)->Arg(1)->Arg(0);

constexpr pow::Difficulty ASSIGNED_EXPRESS{1, 8, 1, 8, 32, 0, 0, pow::PowMode::Express};

// One relay, 1,000-byte payload: build, mine and finish the session envelope. range(0):
// 0 the default express difficulty, 1 an assigned one of 8 bits.
void BM_SessionBlockBuildAndMine(benchmark::State& state) {
  const HopWorld world(1);
  const pow::Difficulty minimum = state.range(0) == 0 ? pow::MINIMUM_EXPRESS_DIFFICULTY : ASSIGNED_EXPRESS;
  const auto route = world.route(minimum);
  const Bytes payload(1'000, 5);
  const pow::AbandonFlag never(false);
  for (auto _ : state) {
    auto packet =
        mining::build_session_packet(world.owner.key, *world.end_to_end.sender, *route, payload, never);
    benchmark::DoNotOptimize(packet);
  }
  state.SetLabel(state.range(0) == 0 ? "default express" : "assigned 8 bits");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionBlockBuildAndMine)->Arg(0)->Arg(1);

// The byte counts of the raw work in one packet, read from a packet the route really built:
// the layer's plaintext, the finished hop, the content the express proof hashes and the
// serialized block.
struct RawWorkSizes {
  std::size_t payload = 0;
  std::size_t layer = 0;
  std::size_t hop = 0;
  std::size_t content = 0;
  std::size_t block = 0;
};

RawWorkSizes measured_sizes(const HopWorld& world, const session_route::PreparedSessionRoute& route,
                            std::size_t payload) {
  const pow::AbandonFlag never(false);
  auto packet = mining::build_session_packet(world.owner.key, *world.end_to_end.sender, route,
                                             Bytes(payload, 5), never);
  auto envelope = api::SessionEnvelopeRef::from_bytes(packet->as_slice());
  const api::SessionEnvelopeRef& read = **envelope;
  auto block = block::BlockRef::from_bytes(read.block());
  const std::size_t hop = block->outer_route()->size();
  auto layer = test_relay::read_hop(*block->outer_route());
  RawWorkSizes sizes;
  sizes.payload = payload;
  sizes.layer = layer->encrypted_layer.size() - crypto::E2E_OVERHEAD;
  sizes.hop = hop;
  // index (5), difficulty (13), previous hash, timestamp (8), data, key, route count (8), route
  sizes.content = 5 + pow::DIFFICULTY_WIRE_LEN + 32 + 8 + block->payload()->size() + world.owner.text.size() + 8 + hop;
  sizes.block = read.block().size();
  return sizes;
}

// The raw cryptographic work of one session packet: the payload and the layer sealed with
// AES-256-GCM under prepared keys, the hop's BLAKE3, the express proof (the content hash and
// the two keyed nonce hashes expected at one bit), the block digest and the session tags
// (keyed BLAKE3 over their headers, one per hop and the endpoint's). Session envelopes carry
// no Ed25519 signature, so none is counted. `endpoint` false leaves out the payload's
// sealing and its tag: the circuit's share alone.
class RawSessionWork {
 public:
  RawSessionWork(const RawWorkSizes& sizes, bool endpoint)
      : cipher_(*crypto::PreparedEncryption::random(relay_.key.verifying_key())),
        payload_(sizes.payload, 5),
        layer_(sizes.layer, 6),
        hop_(sizes.hop, 7),
        content_(sizes.content, 8),
        block_(sizes.block, 9),
        endpoint_(endpoint) {}

  void run() {
    if (endpoint_) benchmark::DoNotOptimize(cipher_.encrypt(payload_));
    benchmark::DoNotOptimize(cipher_.encrypt(layer_));
    benchmark::DoNotOptimize(platform::blake3::hash(hop_));
    auto block_hasher = content_hasher_;
    const auto block_hash = block_hasher.update(platform::ByteView(content_)).finalize();
    auto keyed = platform::blake3::Hasher::keyed(block_hash);
    for (std::uint64_t nonce = 0; nonce < 2; ++nonce) {
      keyed.reset();
      keyed.update(platform::ByteView(reinterpret_cast<const std::uint8_t*>(&nonce), 8));
      benchmark::DoNotOptimize(keyed.finalize());
    }
    benchmark::DoNotOptimize(platform::blake3::hash(block_));
    benchmark::DoNotOptimize(platform::blake3::keyed_hash(mac_key_, header_));
    if (endpoint_) benchmark::DoNotOptimize(platform::blake3::keyed_hash(mac_key_, header_));
  }

 private:
  Peer relay_;
  crypto::PreparedEncryption cipher_;
  Bytes payload_, layer_, hop_, content_, block_;
  bool endpoint_;
  std::array<std::uint8_t, 32> mac_key_{9};
  std::array<std::uint8_t, crypto::session::TAG_HEADER_LEN> header_{};
  platform::blake3::Hasher content_hasher_ = platform::blake3::Hasher::derive_key(labels::POW_EXPRESS_CONTENT);
};

// The circuit's share of the same packet: the onion over the hop session, the block and its
// proof of work, the block digest and the hop proof (the sealed payload given).
void BM_SessionRoutedBlockOnly(benchmark::State& state) {
  const HopWorld world(1);
  const auto route = world.route();
  const Bytes sealed(1'060, 5);
  const pow::AbandonFlag never(false);
  for (auto _ : state) {
    auto built = route->build(sealed, world.owner.key);
    auto finished = std::move(**built).mine_and_finish(never);
    benchmark::DoNotOptimize(finished);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionRoutedBlockOnly);

void BM_SessionRoutedBlockRawWorkBaseline(benchmark::State& state) {
  const HopWorld world(1);
  RawSessionWork raw(measured_sizes(world, *world.route(), 1'000), false);
  for (auto _ : state) raw.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionRoutedBlockRawWorkBaseline);

void BM_SessionBlockRawWorkBaseline(benchmark::State& state) {
  const HopWorld world(1);
  RawSessionWork raw(measured_sizes(world, *world.route(), 1'000), true);
  for (auto _ : state) raw.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionBlockRawWorkBaseline);

// The goal's ratio, measured robustly on a shared machine: rounds of 64 packets built and
// mined and of 64 times their raw work alternate, each timed on the thread's CPU clock, so
// both sides see the same load. Counter `ratio`: packet cost over raw work (goal <= 1.2).
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_SessionBlockCostOverRawWork(benchmark::State& state) {
  const HopWorld world(1);
  const auto route = world.route();
  RawSessionWork raw(measured_sizes(world, *route, 1'000), true);
  const Bytes payload(1'000, 5);
  const pow::AbandonFlag never(false);
  constexpr int ROUND = 64;
  double built_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    for (int i = 0; i < ROUND; ++i) {
      auto packet =
          mining::build_session_packet(world.owner.key, *world.end_to_end.sender, *route, payload, never);
      benchmark::DoNotOptimize(packet);
    }
    const double middle = thread_cpu_seconds();
    for (int i = 0; i < ROUND; ++i) raw.run();
    const double end = thread_cpu_seconds();
    built_seconds += middle - start;
    raw_seconds += end - middle;
  }
  state.counters["ratio"] = raw_seconds > 0 ? built_seconds / raw_seconds : 0;
  state.counters["packet_us"] = built_seconds * 1e6 / (static_cast<double>(state.iterations()) * ROUND);
  state.counters["raw_us"] = raw_seconds * 1e6 / (static_cast<double>(state.iterations()) * ROUND);
}
BENCHMARK(BM_SessionBlockCostOverRawWork)->Iterations(400);

// The answer check of a finish phase with one receipt, up to handing the receipts over.
void BM_CheckVerificationResponse(benchmark::State& state) {
  auto manager = CircuitManager::create(circuit::testing::test_config());
  const Peer owner;
  const Peer relay;
  verification::VerificationRequest request;
  request.circuit_id = CircuitId::generate().to_string();
  request.endpoint = relay.text;
  request.setup_phase = session_setup::PHASE_FINISH;
  auto block = block::Block::create(0, Bytes(32, 0), pow::MINIMUM_EXPRESS_DIFFICULTY, {Bytes(200, 1)},
                                    verification::serialize_verification(1, request.challenge, request.circuit_id,
                                                                         request.endpoint, request.setup_phase),
                                    owner.text);
  const auto commitment = block.circuit_commitment();
  block.mine_until_abandoned(pow::AbandonFlag(false));
  auto buffer = block.serialized_buffer();
  const Bytes block_bytes(buffer->GetBufferPointer(), buffer->GetBufferPointer() + buffer->GetSize());
  const Bytes proof = test_relay::endpoint_proof(relay.key, relay.text, request, commitment);
  const std::vector<session_setup::SetupReceipt> receipts = {{session_setup::request_ids(1).front(), Bytes(32, 2)}};
  const Bytes bundle = test_relay::proof_bundle(platform::ByteView(proof), receipts);
  const auto digest = platform::blake3::hash(block_bytes);
  for (auto _ : state) {
    state.PauseTiming();
    auto [sender, receiver] = platform::runtime::oneshot::channel<std::vector<session_setup::SetupReceipt>>();
    manager->pending_verifications().insert_or_assign(
        request.challenge, verification::PendingVerification{request.endpoint, std::move(sender), digest,
                                                             request.setup_phase});
    state.ResumeTiming();
    benchmark::DoNotOptimize(manager->check_verification_response(block_bytes, bundle));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckVerificationResponse);

// Whole two-phase verifications of [host, relay] against the test relay on loopback.
void BM_LoopbackVerifications(benchmark::State& state) {
  auto runtime = platform::runtime::Runtime::current_thread({});
  circuit::testing::LoopbackWorld world;
  if (!runtime.block_on(world.start())) {
    state.SkipWithError("the test relay did not start");
    return;
  }
  for (auto _ : state) {
    auto run = runtime.block_on(world.manager->probe_with_slot(world.probe(), world.host.identity));
    if (!run || !*run) {
      state.SkipWithError("verification failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackVerifications)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
