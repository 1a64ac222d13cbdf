/*
 * Builds a complete but unpublished lease and checks what it rests on. The build works from copies
 * of the resolver settings, derives the policy, reserves an address and wraps both with an
 * inactive authorization; the result also keeps the identity's transaction. The checks take their
 * read guards one after another, so their answer can be outdated on return, and the committer
 * compares again under the lease table's write lock.
 */
#include "admission/home_admission/pending.hpp"

#include "mesh_vpn/config.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "platform/random.hpp"

namespace mesh_vpn::admission::home_admission {

namespace pending_detail {

VpnError commit_changed() { return VpnError::security(std::string(COMMIT_CHANGED_TEXT)); }
VpnError state_unavailable() { return VpnError::state("Home admission state is unavailable"); }

}  // namespace pending_detail

PendingHomeAdmission::~PendingHomeAdmission() {
  // The null test covers a moved-from object, whose lease now belongs to its new holder.
  if (committed_ || !lease_) return;
  if (const HomeAuthorizationHandle* authorization = lease_->authorization()) authorization->cancel();
}

platform::runtime::Task<VpnResult<LeaseBuildOutcome>> build_home_lease(GatewayAdmission& admission,
                                                                       HomeTransaction transaction,
                                                                       FreshLease fresh) {
  namespace detail = pending_detail;
  std::shared_ptr<const std::vector<platform::net::SocketAddr>> fallback;
  {
    auto resolvers = co_await admission.home().fallback_resolvers.read();
    // Copying the shared pointer lets the guard go before the policy is derived.
    fallback = *resolvers;
  }
  std::optional<platform::net::SocketAddr> udp_only_resolver;
  {
    auto recorded = co_await admission.home().resolver_transport.read();
    udp_only_resolver = *recorded;
  }
  // The preflight found that the strict resolver answers over UDP only.
  const auto transport = udp_only_resolver == std::optional(fresh.policy.strict_resolver)
                             ? home::HomeResolverTransport::UdpOnly
                             : home::HomeResolverTransport::UdpAndTcp;
  // Derived before an address is reserved, so a policy that cannot be derived takes none from the
  // pool.
  auto derived = home::policy::derive(fresh.policy, fresh.request.mode, fresh.request.strict_dns, *fallback, transport);
  if (!derived) co_return std::unexpected(std::move(derived.error()));

  auto reservation = AddressReservation::allocate(admission.address_pool());
  // A full pool is a refusal the device can show, unlike the errors around it.
  if (!reservation) {
    co_return LeaseBuildOutcome(
        HomeRefusal{home::HomeRejectionReason::plain(home::HomeRejectionReason::Kind::AddressCapacity),
                    ADDRESS_CAPACITY_TEXT});
  }
  const auto tunnel = config::client_tunnel(reservation->address());
  if (!tunnel) co_return std::unexpected(detail::state_unavailable());
  auto session_id = home::HomeSessionId::create(platform::random_array<16>());
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));

  // The host's own display name wins over the one in the policy. The policy is moved in here, so
  // later steps must read it from this object.
  home::HomeAdmission granted{
      .host_name = admission.home().display_name ? admission.home().display_name
                                                 : std::optional(fresh.policy.display_name),
      .policy = std::move(derived->second),
      .session_id = *session_id,
      .attempt_id = fresh.request.attempt_id,
      .tunnel_ipv6 = tunnel->second,
      .tunnel_ip = tunnel->first,
      .directory_available = false,
  };
  // Inactive until the committer activates it; uncommitted, it lapses 60 s from now.
  auto authorization = HomeAuthorizationHandle::create(granted, fresh.endpoint, false, platform::runtime::clock());
  // The reservation moves into the Home part, which ties the address to the lifetime of the lease.
  // The credential is empty for a device on the allowed list.
  auto home_part = std::make_shared<HomeLease>(std::move(fresh.credential), std::move(authorization), fresh.request,
                                               std::move(*reservation));
  ClientLease lease;
  // Copied out of the transaction before that is moved into the pending admission below.
  lease.identity = std::make_shared<const std::string>(transaction.identity());
  // Reads the granted policy again, which is why the authorization was created from a copy and not
  // by moving it.
  lease.routes = std::make_shared<const std::vector<platform::net::IpNet>>(granted.policy.route_list());
  lease.home = std::move(home_part);
  lease.tunnel_ipv4 = tunnel->first;
  lease.tunnel_ipv6 = tunnel->second;
  // A clock reading above LEASE_CLOCK_MAX_MS is stored as that maximum. The committer stamps the
  // renewal time anew.
  auto entry = std::make_shared<LeaseEntry>(std::move(lease), admission.next_lease_sequence(),
                                            std::min(admission.now_milliseconds(), LEASE_CLOCK_MAX_MS));
  co_return LeaseBuildOutcome(std::in_place_type<PendingHomeAdmission>, std::move(transaction),
                              std::move(fresh.endpoint), std::move(entry), std::move(fresh.predecessor));
}

platform::runtime::Task<bool> lease_access_permitted(GatewayAdmission& admission, ClientLeaseHandle lease) {
  const HomeLease* home = lease->lease().home.get();
  if (home && home->credential()) {
    const auto verifier = admission.password_access()->current();
    // A credential of generation 3 fails once the verifier is at 4, even if the device is on the
    // allowed list by now, because a password lease never reaches the list check below.
    co_return verifier && verifier->generation() == home->credential()->generation &&
        admission.password_access_active();
  }
  auto controller = co_await admission.access_controller().read();
  co_return (*controller)->pub_key_allowed(lease->identity());
}

bool predecessor_matches(const LeaseMaps& maps, const PendingHomeAdmission& pending) {
  const ClientLeaseHandle* current = maps.current(pending.identity());
  // Without a current lease, only an admission that expected none matches; a predecessor that has
  // since left the table is a change.
  if (current == nullptr) return pending.predecessor() == nullptr;
  // Compares the handles, not the identities. If the admission was prepared with no predecessor
  // and a lease appeared since, the predecessor is null and the match fails.
  return *current == pending.predecessor();
}

platform::runtime::Task<VpnResult<void>> check_home_commit(GatewayAdmission& admission,
                                                           const PendingHomeAdmission& pending,
                                                           home::HomePolicyGeneration generation) {
  namespace detail = pending_detail;
  const bool permitted = co_await lease_access_permitted(admission, pending.lease());
  if (!permitted) co_return std::unexpected(detail::commit_changed());
  {
    // The inner block releases the policy guard before the lease table is waited for.
    auto policy = co_await admission.home().host_policy.read();
    // A policy that has been removed counts as changed.
    if (!*policy || (*policy)->generation != generation) co_return std::unexpected(detail::commit_changed());
  }
  auto maps = co_await admission.leases().read();
  if (!predecessor_matches(*maps, pending)) co_return std::unexpected(detail::commit_changed());
  co_return VpnResult<void>();
}

}  // namespace mesh_vpn::admission::home_admission
