/*
 * Decides whether a client's lease may carry traffic at this moment, first without suspending and,
 * if the lease table's lock is not free, through a coroutine that waits for it. Both paths make
 * the same checks in the same order: the LAN-only refusal, then whether the table still holds the
 * lease as current, then expiry and password after the lock is released. The non-suspending answer
 * and an object that starts the waiting path travel together in one awaitable, so callers simply
 * await it.
 */
#include "admission/gateway_admission.hpp"

namespace mesh_vpn::admission {

namespace forwarding_detail {

// NotAuthorized leaves the switch for the final return, so a value outside the enumerators is
// refused as well.
VpnResult<void> authorization_of(ForwardingDecision decision) {
  switch (decision) {
    case ForwardingDecision::Allowed: return {};
    case ForwardingDecision::Expired:
      return std::unexpected(VpnError::security(std::string(LEASE_EXPIRED_TEXT)));
    case ForwardingDecision::NotAuthorized: break;
  }
  return std::unexpected(VpnError::security(std::string(NOT_AUTHORIZED_TEXT)));
}

}  // namespace forwarding_detail

ForwardingDecision GatewayAdmission::decide_current(const LeaseEntry& lease) const {
  // The clock is read after the table's lock is released; a renewal or revocation that
  // landed in between shows in the atomic renewal time.
  if (!lease.is_active_at(now_milliseconds())) return ForwardingDecision::Expired;
  if (plain_gateway_) return ForwardingDecision::Allowed;
  // Only a Home lease that carries a password credential can lose its permission here, when the
  // password access no longer counts that credential as current; a Home lease without one is
  // allowed.
  if (const auto& home = lease.lease().home; home && home->credential()) {
    return password_access_->is_current(*home->credential()) ? ForwardingDecision::Allowed
                                                             : ForwardingDecision::NotAuthorized;
  }
  return ForwardingDecision::Allowed;
}

std::optional<ForwardingDecision> GatewayAdmission::try_forwarding_decision(const LeaseEntry& lease,
                                                                            bool internet) const {
  // Internet traffic of a LAN-only host is refused before the lease is looked at.
  if (internet && host_access_ == config::HostAccessMode::LanOnly) return ForwardingDecision::NotAuthorized;
  bool current = false;
  {
    const auto maps = leases_.try_read();
    // An empty result means undecided, not refused: callers must go on to the waiting path.
    if (!maps) return std::nullopt;
    current = (*maps)->is_current(lease);
  }
  if (!current) return ForwardingDecision::Expired;
  return decide_current(lease);
}

// Takes the handle by value so that the coroutine's own copy keeps the lease alive while it waits
// for the lock.
platform::runtime::Task<ForwardingDecision> GatewayAdmission::wait_forwarding_decision(
    ClientLeaseHandle lease, bool internet) const {
  if (internet && host_access_ == config::HostAccessMode::LanOnly)
    co_return ForwardingDecision::NotAuthorized;
  bool current = false;
  {
    const auto maps = co_await leases_.read();
    current = maps->is_current(*lease);
  }
  if (!current) co_return ForwardingDecision::Expired;
  co_return decide_current(*lease);
}

platform::runtime::Task<VpnResult<void>> GatewayAdmission::wait_authorization(ClientLeaseHandle lease,
                                                                              bool internet) const {
  const ForwardingDecision decision = co_await wait_forwarding_decision(std::move(lease), internet);
  co_return forwarding_detail::authorization_of(decision);
}

platform::runtime::Task<ForwardingDecision> GatewayAdmission::DecisionWait::operator()() const {
  return admission->wait_forwarding_decision(*lease, internet);
}

platform::runtime::Task<VpnResult<void>> GatewayAdmission::AuthorizationWait::operator()() const {
  return admission->wait_authorization(*lease, internet);
}

GatewayAdmission::DecisionAwait GatewayAdmission::forwarding_decision(const ClientLeaseHandle& lease,
                                                                      bool internet) const {
  return DecisionAwait(try_forwarding_decision(*lease, internet), DecisionWait{this, &lease, internet});
}

GatewayAdmission::AuthorizationAwait GatewayAdmission::authorize_forwarding(const ClientLeaseHandle& lease,
                                                                            bool internet) const {
  std::optional<VpnResult<void>> ready;
  if (const auto decision = try_forwarding_decision(*lease, internet)) {
    ready.emplace(forwarding_detail::authorization_of(*decision));
  }
  return AuthorizationAwait(std::move(ready), AuthorizationWait{this, &lease, internet});
}

platform::runtime::Task<ClientLeaseHandle> GatewayAdmission::by_ip_for_forwarding(
    platform::net::IpAddr address, bool internet) {
  const ClientLeaseHandle lease = co_await by_ip(address);
  if (!lease) co_return nullptr;
  // by_ip has checked only that the lease is live. This adds the LAN-only and password rules, and
  // catches a lease replaced since the lookup.
  const ForwardingDecision decision = co_await forwarding_decision(lease, internet);
  if (decision != ForwardingDecision::Allowed) co_return nullptr;
  co_return lease;
}

}  // namespace mesh_vpn::admission
