/*
 * Counts a source's packets in flight: take adds one, and a credit's release or destruction
 * returns it and may wake a waiter in room.
 */
#include "userspace_gateway/egress_allowance.hpp"

#include <utility>

namespace mesh_vpn::userspace_gateway {

EgressCredit& EgressCredit::operator=(EgressCredit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void EgressCredit::release() noexcept {
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back();
}

platform::runtime::Task<void> EgressAllowance::room() {
  for (;;) {
    // Enabled before the count is read, so a credit returned between the check and the wait still
    // wakes this task.
    platform::runtime::Notified freed = room_.notified();
    freed.enable();
    if (outstanding() < packet_limit_) co_return;
    co_await freed;
  }
}

// Does not check the limit; callers await room first.
EgressCredit EgressAllowance::take() {
  outstanding_.fetch_add(1, std::memory_order_acq_rel);
  return EgressCredit(shared_from_this());
}

void EgressAllowance::give_back() noexcept {
  // Only the return that brings the count below the limit can end a wait.
  if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) >= packet_limit_) room_.notify_one();
}

}  // namespace mesh_vpn::userspace_gateway
