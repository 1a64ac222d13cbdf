#include "admission/classic.hpp"

#include <utility>

#include "mesh_vpn/config.hpp"
#include "mesh_vpn/control/classic.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::admission::classic {

namespace classic_admission_detail {

VpnError security(std::string_view text) {
  return VpnError::security(std::string(text));
}
VpnError state(std::string_view text) {
  return VpnError::state(std::string(text));
}

}  // namespace classic_admission_detail

VpnResult<void> validate_routes(const std::vector<platform::net::IpNet>& routes) {
  // The codec holds received requests to the same rule; a refusal here is the client's.
  if (!control::classic::validate_routes(routes)) {
    return std::unexpected(classic_admission_detail::security(DEFAULT_ROUTES_TEXT));
  }
  return {};
}

VpnResult<std::optional<ClientLease>> renew_lease(LeaseEntry& entry,
                                                  const std::vector<platform::net::IpNet>& routes,
                                                  std::uint64_t now) {
  if (!entry.is_active_at(now)) return std::nullopt;
  if (*entry.lease().routes != routes) {
    return std::unexpected(classic_admission_detail::security(DIFFERENT_LEASE_TEXT));
  }
  // Never lowers the renewal, never revives a lease revoked or expired meanwhile.
  if (!entry.renew_at(now)) return std::nullopt;
  return entry.lease();
}

platform::runtime::Task<VpnResult<std::optional<PasswordCredential>>> classic_credential(
    GatewayAdmission& admission, std::string identity, platform::SecretString password) {
  namespace rt = platform::runtime;
  namespace detail = classic_admission_detail;
  HomePasswordAccess& access = *admission.password_access();
  if (!access.current()) co_return std::optional<PasswordCredential>();

  std::optional<PasswordCredential> remembered;
  if (const ClientLeaseHandle lease = co_await admission.by_identity(identity))
    remembered = lease->lease().credential;
  const password_access::SharedVerifier verifier = access.current();
  if (!verifier) co_return std::unexpected(detail::state(VERIFIER_UNAVAILABLE_TEXT));
  if (password.expose().empty()) co_return std::unexpected(detail::security(AUTHENTICATION_REQUIRED_TEXT));

  PasswordCredential presented{verifier->credential_token(password.expose()), verifier->generation()};
  // A renewal with the password of its lease costs one keyed digest.
  if (remembered == presented) co_return std::optional<PasswordCredential>(std::move(presented));

  if (!access.admit_attempt(identity, rt::now()))
    co_return std::unexpected(detail::security(ATTEMPTS_LIMITED_TEXT));
  auto acquired = co_await access.verification_gate().acquire();
  if (!acquired) co_return std::unexpected(detail::state("Home password verification gate closed"));
  auto job = access.check(std::move(*acquired), verifier, std::move(password));
  auto joined = co_await std::move(job);
  if (!joined) co_return std::unexpected(detail::state("Home password verification worker failed"));
  VpnResult<bool> verified = std::move(*joined);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  if (*verified) {
    // The owner may have changed or removed the password while it was checked.
    if (access.current() != verifier) co_return std::unexpected(detail::state(VERIFIER_UNAVAILABLE_TEXT));
    co_return std::optional<PasswordCredential>(std::move(presented));
  }
  access.record_failed_attempt(identity, rt::now());
  co_return std::unexpected(detail::security(AUTHENTICATION_FAILED_TEXT));
}

platform::runtime::Task<VpnResult<ClientLease>> admit_classic_lease(
    GatewayAdmission& admission, std::string identity, std::vector<platform::net::IpNet> routes,
    std::optional<PasswordCredential> credential) {
  namespace detail = classic_admission_detail;
  bool changed = false;
  std::optional<VpnResult<ClientLease>> outcome;
  {
    auto controller = co_await admission.access_controller().read();
    if (!(*controller)->pub_key_allowed(identity)) {
      co_return std::unexpected(detail::security(IDENTITY_NOT_ALLOWED_TEXT));
    }
    auto maps = co_await admission.leases().write();
    const std::uint64_t now = admission.now_milliseconds();
    changed = maps->prune_expired(now);
    if (const ClientLeaseHandle* found = maps->current(identity)) {
      const ClientLeaseHandle held = *found;
      if (held->lease().credential == credential) {
        auto renewed = renew_lease(*held, routes, now);
        if (!renewed) {
          outcome.emplace(std::unexpected(std::move(renewed.error())));
        } else if (*renewed) {
          outcome.emplace(std::move(**renewed));
        }
      }
      if (!outcome) {
        // Its address goes back first and may be the new lease's.
        held->revoke();
        maps->remove_entry(held);
        changed = true;
      }
    }
    if (!outcome) {
      auto reservation = AddressReservation::allocate(admission.address_pool());
      const auto tunnel = reservation ? config::client_tunnel(reservation->address()) : std::nullopt;
      if (!reservation) {
        outcome.emplace(std::unexpected(detail::state(POOL_EXHAUSTED_TEXT)));
      } else if (!tunnel) {
        outcome.emplace(std::unexpected(detail::state(INVALID_LEASE_TEXT)));
      } else {
        ClientLease lease;
        lease.credential = std::move(credential);
        lease.identity = std::make_shared<const std::string>(identity);
        lease.routes = std::make_shared<const std::vector<platform::net::IpNet>>(std::move(routes));
        lease.tunnel_ipv4 = tunnel->first;
        lease.tunnel_ipv6 = tunnel->second;
        auto entry = std::make_shared<LeaseEntry>(lease, admission.next_lease_sequence(), now);
        reservation->transfer_to_lease_maps();
        maps->insert_current(entry);
        changed = true;
        outcome.emplace(std::move(lease));
      }
    }
  }
  if (changed) admission.notify_lease_change();
  co_return std::move(*outcome);
}

}  // namespace mesh_vpn::admission::classic
