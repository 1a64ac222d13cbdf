// The receive path of a session envelope as the recipient runs it: parse and validate the
// envelope, check the recipient stage, authenticate the endpoint proof, decrypt the
// record and commit it to the replay window. Reports packets per second and allocations
// per packet (the goal: only the plaintext buffer).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/blake3.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/mining/session_packet.hpp"
#include "test_support/benchmark_allocations.hpp"

namespace {

using namespace relay_lib;
using namespace relay_lib::crypto::session;
using namespace std::chrono_literals;

constexpr std::size_t POOL = 512;  // distinct packets; the replay window is renewed after each pass

crypto::SigningKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return crypto::SigningKey::from_bytes(seed);
}

// A one-hop route: the block goes to the hop, whose session proves it as well.
class BenchRoutedBlock final : public mining::SessionRoutedBlock {
 public:
  BenchRoutedBlock(block::Block block, std::shared_ptr<SendSession> hop) : block_(std::move(block)), hop_(std::move(hop)) {}
  std::expected<mining::FinishedSessionBlock, mining::SessionRouteError>
      mine_and_finish(const pow::AbandonFlag& abandon) && override {
    auto mined = block::MinedBlock::mine_until_abandoned(std::move(block_), abandon);
    if (!mined) {
      return std::unexpected(
          mining::SessionRouteError(mining::SessionRouteError::Kind::Block, block::to_string(mined.error())));
    }
    auto buffer = mined->block.serialized_buffer();
    mining::FinishedSessionBlock finished;
    finished.block.assign(buffer->GetBufferPointer(), buffer->GetBufferPointer() + buffer->GetSize());
    finished.block_digest = platform::blake3::hash(finished.block);
    auto layer = hop_->encrypt(std::vector<std::uint8_t>{0});
    finished.hop_proofs.push_back(*layer->signer.finish(SessionRecordContext::hop(finished.block_digest, Digest{}, 0)));
    return finished;
  }

 private:
  block::Block block_;
  std::shared_ptr<SendSession> hop_;
};

class BenchRoute final : public mining::PreparedSessionRoute {
 public:
  BenchRoute(std::string target, std::shared_ptr<SendSession> hop) : target_(std::move(target)), hop_(std::move(hop)) {}
  std::string_view target() const override { return target_; }
  std::expected<std::uint64_t, mining::SessionRouteError> first_hop_packet_size_bound(
      std::size_t, std::size_t) const override {
    return 1'049'088;
  }
  std::expected<std::unique_ptr<mining::SessionRoutedBlock>, mining::SessionRouteError> build(
      std::vector<std::uint8_t> sealed, const crypto::SigningKey&,
      std::string_view owner_text) const override {
    auto block = block::Block::create(1, std::vector<std::uint8_t>(32, 0), pow::MINIMUM_EXPRESS_DIFFICULTY,
                                      {{0xF1, 0x57}}, std::move(sealed), std::string(owner_text));
    return std::make_unique<BenchRoutedBlock>(std::move(block), hop_);
  }

 private:
  std::string target_;
  std::shared_ptr<SendSession> hop_;
};

struct Session {
  PendingReceiveSession pending;
  std::vector<std::uint8_t> establishment;
  std::shared_ptr<SendSession> send;
};

Session establish(const crypto::SigningKey& owner, const crypto::SigningKey& recipient, SessionRole role) {
  const SessionBinding binding{role, {}};
  auto pending_receive = *PendingReceiveSession::create(owner.verifying_key(), recipient.verifying_key(), binding, 600s);
  auto pending_send =
      *PendingSendSession::create(owner, recipient.verifying_key(), binding, pending_receive.challenge(), 600s);
  std::vector<std::uint8_t> establishment(pending_send.establishment().begin(), pending_send.establishment().end());
  auto accepted = *pending_receive.accept(recipient, establishment);
  auto send = *std::move(pending_send).confirm(accepted.receiver_confirmation);
  return {std::move(pending_receive), std::move(establishment), std::move(send)};
}

void BM_SessionEnvelopeReceive(benchmark::State& state) {
  const auto owner = key(1), recipient = key(2), relay = key(3);
  const std::string recipient_text = crypto::AsymCrypt::verifying_key_to_string(recipient.verifying_key());
  Session endpoint = establish(owner, recipient, SessionRole::Endpoint);
  Session hop = establish(owner, relay, SessionRole::Hop);
  const BenchRoute route(recipient_text, hop.send);

  // Packets as the last relay hands them over: addressed to the recipient, each in a
  // buffer of its own.
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  std::vector<std::vector<std::uint8_t>> packets;
  pow::AbandonFlag running{false};
  for (std::size_t i = 0; i < POOL; ++i) {
    auto packed = mining::build_session_packet(owner, *endpoint.send, route, plaintext, running);
    auto read = api::SessionEnvelopeRef::from_bytes(packed->as_slice());
    api::SessionEnvelope delivered{std::string((**read).owner_text()),
                                   {(**read).block().begin(), (**read).block().end()}, {}, recipient_text, {}};
    auto proofs = (**read).proofs();
    while (auto proof = proofs.next()) delivered.proofs.push_back(**proof);
    auto bytes = delivered.serialize();
    packets.emplace_back(bytes->as_slice().begin(), bytes->as_slice().end());
  }

  std::shared_ptr<ReceiveSession> session;
  std::uint64_t allocations = 0;
  std::size_t next = POOL;
  for (auto _ : state) {
    if (next == POOL) {
      // A fresh window for the next pass over the pool (the same session, accepted again).
      state.PauseTiming();
      session = endpoint.pending.accept(recipient, endpoint.establishment)->session;
      next = 0;
      state.ResumeTiming();
    }
    const auto before = test_support::allocations_on_this_thread();
    auto read = api::SessionEnvelopeRef::from_bytes(packets[next++]);
    const api::SessionEnvelopeRef& envelope = **read;
    if (!envelope.validate_recipient_stage(api::EndpointStage{recipient_text})) state.SkipWithError("stage");
    auto authenticated = session->authenticate(*envelope.endpoint_proof(), SessionRecordContext::endpoint(envelope.block_digest()));
    auto decrypted = authenticated->decrypt(envelope.block_payload());
    auto owned = std::move(*decrypted).into_owned(session);
    auto delivered = std::move(*owned).commit();
    if (!delivered) state.SkipWithError("commit");
    benchmark::DoNotOptimize(delivered);
    allocations += test_support::allocations_on_this_thread() - before;
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionEnvelopeReceive)->Arg(1'500)->Arg(49'152);

}  // namespace
