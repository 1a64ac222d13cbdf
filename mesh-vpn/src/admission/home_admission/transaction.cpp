/*
 * Serialises the Home admissions of one identity through a counted gate in a shared map. Joining
 * counts the caller in under the map's mutex, copies the gate's semaphore and waits on it with the
 * mutex released. Waiters are counted as well as the holder, so a gate is not erased while someone
 * queues on it.
 */
#include "admission/home_admission/transaction.hpp"

#include <limits>

namespace mesh_vpn::admission::home_admission {

TransactionRegistration::~TransactionRegistration() {
  if (!map_) return;  // moved from
  std::lock_guard lock(map_->lock);
  const auto gate = map_->gates.find(identity_);
  if (gate == map_->gates.end()) return;
  if (gate->second.count > 0) --gate->second.count;
  // The gate's semaphore lives on in the holds still taken from it.
  if (gate->second.count == 0) map_->gates.erase(gate);
}

platform::runtime::Task<VpnResult<HomeTransaction>> join_transaction(HomeAdmissionState& state,
                                                                     std::string identity) {
  std::shared_ptr<TransactionMap> map = state.transactions;
  std::optional<platform::runtime::Semaphore> gate_lock;
  {
    std::lock_guard lock(map->lock);
    auto gate = map->gates.find(identity);
    if (gate == map->gates.end()) {
      gate = map->gates.try_emplace(identity).first;
    } else if (gate->second.count == std::numeric_limits<std::size_t>::max()) {
      co_return std::unexpected(VpnError::state("Home admission state is unavailable"));
    }
    ++gate->second.count;
    gate_lock.emplace(gate->second.lock);
  }
  // Owns the count before the wait starts, so a failed or abandoned wait gives it back too. With A
  // holding and B waiting the count is 2; A leaving makes it 1 and the gate stays for B.
  TransactionRegistration registration(std::move(map), std::move(identity));
  auto acquired = co_await gate_lock->acquire();
  // The gate's semaphore is never closed.
  if (!acquired) co_return std::unexpected(VpnError::state("Home admission state is unavailable"));
  co_return HomeTransaction(std::move(registration), std::move(*acquired));
}

std::size_t transaction_gate_count(const HomeAdmissionState& state) {
  std::lock_guard lock(state.transactions->lock);
  return state.transactions->gates.size();
}

}  // namespace mesh_vpn::admission::home_admission
