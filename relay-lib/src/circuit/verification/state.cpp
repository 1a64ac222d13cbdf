// Which circuits are being verified, the probes waiting for their answers, the check of an
// answer against its probe, and the verified-target queries.

#include "platform/blake3.hpp"
#include "platform/log.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/circuit_verification_generated.h"
#include "../../util/verify_flatbuffer.hpp"

namespace relay_lib::circuit {
namespace verification_state_detail {

constexpr std::string_view LOG_TARGET = "relay_lib::circuit::verification";

namespace fb = korvanemesh::circuit_verification;

}  // namespace verification_state_detail

void verification::InFlightGuard::release() {
  if (manager_ == nullptr) return;
  CircuitManager& manager = *std::exchange(manager_, nullptr);
  // Dropping the removed entry drops its sender: a probe still waiting sees it closed.
  if (pending_challenge_) manager.pending_verifications_.erase(*pending_challenge_);
  manager.verifying_circuits_.erase(circuit_id_);
  manager.state_changed_.notify_waiters();
}

bool CircuitManager::try_begin_verification(const CircuitId& id) {
  std::lock_guard insertion(insertion_lock_);
  return verifying_circuits_.insert(id, true);
}

bool CircuitManager::check_verification_response(platform::ByteView block_bytes, platform::ByteView proof_bytes) {
  namespace fb = verification_state_detail::fb;
  auto block = block::BlockRef::from_bytes(block_bytes);
  if (!block) return false;
  const auto payload = block->payload();
  if (!payload) return false;
  auto request = verification::parse_verification_request(*payload);
  if (!request) return false;

  std::vector<session_setup::SetupReceipt> receipts;
  std::optional<session_setup::Bytes> bundled_proof;
  platform::ByteView proof = proof_bytes;
  if (request->setup_phase == session_setup::PHASE_OFFER || request->setup_phase == session_setup::PHASE_FINISH) {
    auto bundle = session_setup::parse_proof_bundle(proof_bytes);
    if (!bundle || !bundle->endpoint_proof) return false;
    receipts = std::move(bundle->receipts);
    bundled_proof = std::move(bundle->endpoint_proof);
    proof = *bundled_proof;
  } else if (request->setup_phase != verification::PHASE_NONE) {
    return false;
  }

  auto endpoint_proof = util::verify_record<fb::EndpointProof>(proof, session_setup::SETUP_RECORD_LIMITS);
  if (!endpoint_proof) return false;
  const fb::EndpointProof& fields = *endpoint_proof->root;
  if (fields.endpoint()->string_view() != request->endpoint) return false;
  const platform::ByteView signature = util::byte_view(fields.signature());
  if (signature.size() != crypto::SIGNATURE_LEN) return false;
  auto endpoint = crypto::AsymCrypt::verifying_key_from_string(request->endpoint);
  if (!endpoint) return false;
  auto commitment = block::Block::circuit_commitment_zero_copy(block_bytes);
  if (!commitment) return false;
  if (!crypto::AsymCrypt::verify_signature(*endpoint, signature,
                                            verification::endpoint_proof_digest(*request, *commitment))) {
    return false;
  }

  const verification::Digest digest = platform::blake3::hash(block_bytes);
  // The check and the removal are one step, so two identical answers racing here deliver
  // the receipts once, and a registration that replaced this one is left alone.
  auto removed = pending_verifications_.erase_if(request->challenge, [&](const verification::PendingVerification& entry) {
    return entry.endpoint == request->endpoint && entry.setup_phase == request->setup_phase &&
           entry.block_digest == digest;
  });
  if (!removed) return false;
  (void)std::move(removed->sender).send(std::move(receipts));
  return true;
}

bool CircuitManager::is_verified_for(const CircuitId& id, std::string_view target) const {
  return circuits_.inspect(id, [&](const Circuit& circuit) {
    return !circuit.retiring() && circuit.verified_targets->contains(target);
  }).value_or(false);
}

bool CircuitManager::has_authenticated_circuit_for(std::string_view identity) const {
  bool found = false;
  circuits_.for_each([&](const CircuitId&, const Circuit& circuit) {
    if (found || circuit.retiring() || circuit.path.size() < 2 || circuit.path[0].id != identity) return;
    found = relay_difficulties_.has_relay_fallback(circuit.path[1].id);
  });
  return found;
}

void CircuitManager::spawn_verification_task(platform::runtime::Task<void> job) {
  std::lock_guard guard(verification_tasks_lock_);
  while (auto finished = verification_tasks_.try_join_next()) {
    if (!*finished && finished->error().is_panic()) {
      VLOG_WARN("relay_lib::circuit::session_verification", "circuit verification task panicked",
                {"error", platform::runtime::to_string(finished->error())});
    }
  }
  verification_tasks_.spawn(std::move(job));
}

void CircuitManager::abort_verification_tasks() {
  std::lock_guard guard(verification_tasks_lock_);
  verification_tasks_.abort_all();
}

}  // namespace relay_lib::circuit
