// The receive path of one session record once its envelope is parsed: authenticate the
// proof, decrypt, bind to the shared session and commit to the replay window.

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/clock.hpp"
#include "relay_lib/crypto/session/establishment.hpp"

namespace {

using namespace relay_lib::crypto;
using namespace relay_lib::crypto::session;
using namespace std::chrono_literals;

constexpr int RECORDS = 16'384;

struct SealedRecord {
  std::vector<std::uint8_t> payload;
  SessionProof proof;
};

void BM_SessionRecordReceive(benchmark::State& state) {
  const SigningKey owner = SigningKey::from_bytes(std::array<std::uint8_t, 32>{1});
  const SigningKey recipient = SigningKey::from_bytes(std::array<std::uint8_t, 32>{2});
  const SessionBinding binding{};
  auto pending_receive =
      *PendingReceiveSession::create(owner.verifying_key(), recipient.verifying_key(), binding, 600s);
  auto pending_send =
      *PendingSendSession::create(owner, recipient.verifying_key(), binding, pending_receive.challenge(), 600s);
  auto accepted = *pending_receive.accept(recipient, pending_send.establishment());
  auto send = *std::move(pending_send).confirm(accepted.receiver_confirmation);

  const SessionRecordContext context = SessionRecordContext::endpoint(Digest{7});
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  std::vector<SealedRecord> records;
  records.reserve(RECORDS);
  for (int i = 0; i < RECORDS; ++i) {
    auto sealed = *send->encrypt(plaintext);
    records.push_back({std::move(sealed.payload), *sealed.signer.finish(context)});
  }

  std::size_t next = 0;
  for (auto _ : state) {
    const SealedRecord& record = records[next++];
    auto authenticated = accepted.session->authenticate(record.proof, context);
    auto decrypted = authenticated->decrypt(record.payload);
    auto owned = std::move(*decrypted).into_owned(accepted.session);
    auto delivered = std::move(*owned).commit();
    benchmark::DoNotOptimize(delivered);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionRecordReceive)->Arg(1'500)->Arg(49'152)->Iterations(RECORDS);

}  // namespace
