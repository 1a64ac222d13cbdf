#include "korvane_client_lib/client/received_work.hpp"

#include <algorithm>

#include "korvane_client_lib/client/relay_client.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/pow/command_policy.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"

namespace korvane_client_lib::client {

namespace received_work_detail {

relay_lib::pow::Work largest_received_work() {
  static const relay_lib::pow::Work work =
      std::max(relay_lib::pow::two_to_the(relay_lib::pow::MAX_EXPRESS_N_BITS),
               relay_lib::pow::maximum_scaled_difficulty().integer_work());
  return work;
}

}  // namespace received_work_detail

relay_lib::pow::CheckCeiling received_pow_ceiling(const RelayClient& client) {
  std::uint64_t hash_cost = relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY.hash_cost();
  if (const auto& policy = client.circuit_manager()->command_pow_policy()) {
    hash_cost = std::max(hash_cost, (*policy)->largest_hash_cost());
  }
  // Senders scale the relay's price by the size of what they send, up to the largest
  // stream the receive path reads.
  if (auto assignment = client.current_bandwidth_assignment(); assignment && *assignment) {
    const auto& adopted = **assignment;
    hash_cost = std::max(
        hash_cost, relay_lib::pow::largest_scaled_hash_cost(adopted.difficulty, adopted.work_quantum_bytes,
                                                            relay_lib::api::MAX_WIRE_PAYLOAD_BYTES));
  }
  return relay_lib::pow::CheckCeiling{received_work_detail::largest_received_work(), hash_cost};
}

std::optional<relay_lib::pow::CheckedProof> costly_proof(const relay_lib::block::BlockRef& block) {
  const auto difficulty = block.difficulty();
  if (!difficulty || difficulty->is_express() || !difficulty->validate_runtime()) return std::nullopt;
  auto proof = block.pow_hash_and_nonce();
  if (!proof) return std::nullopt;
  return relay_lib::pow::CheckedProof{proof->first, proof->second, false};
}

}  // namespace korvane_client_lib::client
