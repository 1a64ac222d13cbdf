/*
 * Turns a prepared admission into its identity's current lease in two passes. The first pass
 * checks access, policy, predecessor and endpoint, then drains the predecessor's authorization.
 * The second repeats those checks, because the drain may wait, and swaps the leases while the
 * policy, controller and lease guards are held together. Nothing suspends between its last check
 * and the insert. A second pass that fails after a drain leads to a cleanup of the drained lease.
 */
#include "admission/home_admission/commit.hpp"

namespace mesh_vpn::admission::home_admission {

namespace commit_detail {

VpnError state_unavailable() { return VpnError::state("Home admission state is unavailable"); }

// The locked part of the commit.
platform::runtime::Task<VpnResult<home::HomeAdmission>> finish_home_commit(GatewayAdmission& admission,
                                                                           PendingHomeAdmission& pending,
                                                                           const HomeEndpointCheck& pool) {
  const std::shared_ptr<HomeLease> home = pending.lease()->lease().home;
  if (!home) co_return std::unexpected(state_unavailable());
  // The granted admission carries the generation it was prepared under. With 7 recorded and 8 in
  // the host policy by now, the commit ends in a security error.
  const home::HomePolicyGeneration recorded = home->authorization().admission().policy.generation;
  // Its guards are gone again on return, so the comparison under the write lock below is still
  // needed.
  if (auto checked = co_await check_home_commit(admission, pending, recorded); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // Host policy, allowed devices, lease table: the admission state's lock order.
  auto policy = co_await admission.home().host_policy.read();
  auto controller = co_await admission.access_controller().read();
  auto maps = co_await admission.leases().write();
  if (auto valid = pool.validate_home_endpoint(pending.identity(), pending.endpoint()); !valid) {
    co_return std::unexpected(valid.error());
  }
  // Reads the controller guard already held here instead of calling lease_access_permitted, which
  // would acquire the controller a second time.
  const bool allowed = home->credential() ? admission.password_access()->is_current(*home->credential())
                                          : (*controller)->pub_key_allowed(pending.identity());
  if (!*policy || (*policy)->generation != recorded || !allowed || !predecessor_matches(*maps, pending)) {
    co_return std::unexpected(VpnError::security(std::string(CHANGED_WHILE_PREPARING_TEXT)));
  }
  if (pending.predecessor()) maps->remove_entry(pending.predecessor());
  if (auto activated = home->authorization().activate(); !activated) {
    co_return std::unexpected(std::move(activated.error()));
  }
  // Stamped before the insert, so the lease is never in the table with its preparation time.
  pending.lease()->set_last_renewal_ms(admission.now_milliseconds());
  maps->insert_current(pending.lease());
  admission.notify_lease_change();
  // Until this flag is set, destroying the pending admission would cancel the authorization just
  // activated.
  pending.mark_committed();
  co_return home->authorization().admission();
}

// Removes the drained predecessor when it is still its identity's current lease.
platform::runtime::Task<void> ensure_current(GatewayAdmission& admission, ClientLeaseHandle predecessor) {
  bool removed = false;
  {
    auto maps = co_await admission.leases().write();
    // The table may have moved on since the drain; a newer lease of the identity must stay.
    if (maps->is_current(*predecessor)) {
      maps->remove_entry(predecessor);
      removed = true;
    }
  }
  // The write guard ended with the block above, so listeners are notified without it.
  if (removed) admission.notify_lease_change();
}

}  // namespace commit_detail

platform::runtime::Task<VpnResult<home::HomeAdmission>> commit_home_admission(GatewayAdmission& admission,
                                                                              PendingHomeAdmission& pending,
                                                                              const HomeEndpointCheck& pool) {
  namespace detail = commit_detail;
  const std::shared_ptr<HomeLease> home = pending.lease()->lease().home;
  if (!home) co_return std::unexpected(detail::state_unavailable());
  const home::HomePolicyGeneration recorded = home->authorization().admission().policy.generation;
  // Checked before the drain, so an admission that is already outdated leaves the predecessor's
  // session able to send.
  if (auto checked = co_await check_home_commit(admission, pending, recorded); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto valid = pool.validate_home_endpoint(pending.identity(), pending.endpoint()); !valid) {
    co_return std::unexpected(valid.error());
  }
  bool drained = false;
  if (const ClientLeaseHandle& predecessor = pending.predecessor()) {
    // A predecessor without a Home authorization has nothing to drain, and a failed commit then
    // leaves it in place.
    if (const HomeAuthorizationHandle* previous = predecessor->authorization()) {
      // No Home send of the old session may still be in flight once the new one is current.
      co_await previous->drain();
      drained = true;
    }
  }
  auto committed = co_await detail::finish_home_commit(admission, pending, pool);
  if (!committed && drained) co_await detail::ensure_current(admission, pending.predecessor());
  co_return committed;
}

}  // namespace mesh_vpn::admission::home_admission
