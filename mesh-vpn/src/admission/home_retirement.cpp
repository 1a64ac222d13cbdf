// The admission state's side of Home forwarder retirement: the wait for work, pruning with
// the collection of retired leases, and forgetting a lease once its forwarder is gone.

#include <algorithm>
#include <chrono>

#include "admission/gateway_admission.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::admission {

namespace home_retirement_detail {

// Far beyond any lease deadline, and well inside what an instant can hold.
constexpr std::uint64_t LATEST_DEADLINE_MS = std::uint64_t{1} << 40;

}  // namespace home_retirement_detail

platform::runtime::Task<void> GatewayAdmission::wait_home_retirement() {
  namespace rt = platform::runtime;
  // Registered before the maps are read, so that a change between the look and the wait
  // is not lost.
  rt::Notified changed = lease_changed();
  changed.enable();
  std::optional<std::uint64_t> next_expiry;
  {
    auto maps = co_await leases_.read();
    if (!maps->retired_sessions().empty()) co_return;
    next_expiry = maps->next_expiry_milliseconds();
  }
  if (!next_expiry) {
    co_await changed;
    co_return;
  }
  const std::uint64_t milliseconds = std::min(*next_expiry, home_retirement_detail::LATEST_DEADLINE_MS);
  rt::Sleep deadline = rt::sleep_until(epoch_ + std::chrono::milliseconds(milliseconds));
  co_await rt::select(changed, deadline);
}

platform::runtime::Task<std::vector<ClientLeaseHandle>> GatewayAdmission::retired_home_leases() {
  std::vector<ClientLeaseHandle> retired;
  bool pruned = false;
  {
    auto maps = co_await leases_.write();
    pruned = maps->prune_expired(now_milliseconds());
    retired.reserve(maps->retired_sessions().size());
    for (const auto& [session, lease] : maps->retired_sessions()) retired.push_back(lease);
  }
  if (pruned) notify_lease_change();
  co_return retired;
}

platform::runtime::Task<void> GatewayAdmission::finish_home_retirement(ClientLeaseHandle lease) {
  const HomeAuthorizationHandle* authorization = lease->authorization();
  if (authorization == nullptr) co_return;
  auto maps = co_await leases_.write();
  auto& retired = maps->retired_sessions();
  const auto found = retired.find(authorization->admission().session_id);
  if (found != retired.end() && found->second == lease) retired.erase(found);
}

}  // namespace mesh_vpn::admission
