#include "korvane_client_lib/client/received_work.hpp"

#include <algorithm>

#include "platform/runtime/blocking.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"

namespace korvane_client_lib::client {

relay_lib::pow::Work received_pow_ceiling() {
  static const relay_lib::pow::Work ceiling =
      std::max(relay_lib::pow::two_to_the(relay_lib::pow::MAX_EXPRESS_N_BITS),
               relay_lib::pow::maximum_scaled_difficulty().integer_work());
  return ceiling;
}

std::optional<relay_lib::pow::CheckedProof> costly_proof(const relay_lib::block::BlockRef& block) {
  const auto difficulty = block.difficulty();
  if (!difficulty || difficulty->is_express() || !difficulty->validate_runtime() ||
      difficulty->integer_work() > received_pow_ceiling()) {
    return std::nullopt;
  }
  auto proof = block.pow_hash_and_nonce();
  if (!proof) return std::nullopt;
  return relay_lib::pow::CheckedProof{proof->first, proof->second, false};
}

platform::runtime::Task<std::vector<relay_lib::pow::CheckedProof>> check_proofs_off_runtime(
    std::vector<relay_lib::pow::CheckedProof> proofs) {
  auto job = [proofs]() mutable {
    for (auto& proof : proofs) proof.valid = relay_lib::pow::verify_pow_within(proof.hash, proof.nonce, received_pow_ceiling());
    return proofs;
  };
  auto handle = platform::runtime::spawn_blocking(std::move(job));
  auto checked = co_await std::move(handle);
  if (!checked) {
    for (auto& proof : proofs) proof.valid = false;
    co_return proofs;
  }
  co_return std::move(*checked);
}

}  // namespace korvane_client_lib::client
