#pragma once
// Classic admission on a plain gateway: a client that is not a Home app asks for both default
// routes and, when the gateway has an access password, presents it. The gateway renews the
// client's live lease when the routes and the password proof still agree, and otherwise
// gives it a new one. A classic lease lives 30 s after its last renewal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"
#include "platform/secret.hpp"

namespace mesh_vpn::admission::classic {

inline constexpr std::string_view IDENTITY_NOT_ALLOWED_TEXT = "identity is not allowed";
inline constexpr std::string_view DEFAULT_ROUTES_TEXT = "client must request IPv4 and IPv6 default routes";
inline constexpr std::string_view DIFFERENT_LEASE_TEXT = "identity already owns a different tunnel lease";
inline constexpr std::string_view VERIFIER_UNAVAILABLE_TEXT = "VPN host password verifier is unavailable";
inline constexpr std::string_view AUTHENTICATION_REQUIRED_TEXT =
    "authentication required; enter the VPN host password";
inline constexpr std::string_view ATTEMPTS_LIMITED_TEXT =
    "too many failed password attempts; try again later";
inline constexpr std::string_view AUTHENTICATION_FAILED_TEXT =
    "authentication failed; check the VPN host password";
inline constexpr std::string_view POOL_EXHAUSTED_TEXT = "VPN host address pool is exhausted";
inline constexpr std::string_view INVALID_LEASE_TEXT = "VPN host generated an invalid lease";

// Exactly 0.0.0.0/0 and ::/0, in either order; otherwise VpnError::Security.
VpnResult<void> validate_routes(const std::vector<platform::net::IpNet>& routes);

// A renewed copy of the lease at `now`; nothing when it is revoked or has expired (also
// when that happens meanwhile); VpnError::Security when the routes are not the lease's own,
// position by position.
VpnResult<std::optional<ClientLease>> renew_lease(LeaseEntry& entry,
                                                  const std::vector<platform::net::IpNet>& routes,
                                                  std::uint64_t now);

// The password proof the client's lease will carry: nothing while no access password is
// set; the proof of the client's live lease again when the same password is presented under
// the same verifier (no Argon2, no attempt counted); otherwise the password passes the
// attempt limiter and an Argon2 verification on the blocking pool. Refusals are
// VpnError::Security, broken state VpnError::State.
platform::runtime::Task<VpnResult<std::optional<PasswordCredential>>> classic_credential(
    GatewayAdmission& admission, std::string identity, platform::SecretString password);

// Renews the identity's live lease or replaces it with a new one carrying `credential`,
// under the allowed-device controller's read lock and the lease table's write lock; a new
// lease is signalled as a lease change.
platform::runtime::Task<VpnResult<ClientLease>> admit_classic_lease(
    GatewayAdmission& admission, std::string identity, std::vector<platform::net::IpNet> routes,
    std::optional<PasswordCredential> credential);

}  // namespace mesh_vpn::admission::classic
