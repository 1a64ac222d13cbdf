/*
 * Derives identities, session ids and tunnel addresses from small numbers, so a test gets the same
 * value whenever it passes the same number. Those values feed two lease builders: one takes its
 * address octet from the caller, the other reserves an address in a pool and reuses its last octet
 * for IPv6. A built lease is in no table until admit inserts it and announces the change.
 */
#pragma once
// Leases and identities for the admission tests: builders of classic and Home lease entries,
// the Home ones holding a real Home authorization.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "admission/leases.hpp"
#include "mesh_vpn/config.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace mesh_vpn::admission::fixtures {

// The public identity text of a key made from a seed of the number's bytes.
inline std::string identity(std::uint16_t number) {
  std::array<std::uint8_t, 32> seed{};
  // Low byte first: number 258 gives seed bytes 2 and 1. The fixed third byte keeps the seed from
  // being all zeros even for number 0.
  seed[0] = static_cast<std::uint8_t>(number);
  seed[1] = static_cast<std::uint8_t>(number >> 8);
  seed[2] = 0xa5;
  const auto key = relay_lib::crypto::SigningKey::from_bytes(seed);
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
}

inline home::HomeSessionId session_id(std::uint16_t number) {
  home::HomeSessionId::Bytes bytes{};
  bytes[0] = static_cast<std::uint8_t>(number);
  bytes[1] = static_cast<std::uint8_t>(number >> 8);
  // Keeps the id nonzero for number 0, which home_lease passes when sequence + 1 wraps at 65,536.
  // The result of create is dereferenced unchecked, so these bytes must be ones it accepts.
  bytes[15] = 1;
  return *home::HomeSessionId::create(bytes);
}

inline home::HomeAttemptId attempt_id() {
  home::HomeAttemptId::Bytes bytes{};
  bytes.fill(0x42);
  return *home::HomeAttemptId::create(bytes);
}

inline platform::net::IpAddr client_ipv4(std::uint8_t octet) {
  return platform::net::IpAddr::v4(10, 77, 0, octet);
}
inline platform::net::IpAddr client_ipv6(std::uint8_t octet) {
  // The octet fills a whole 16-bit group, so octet 60 shows as 3c in the address text.
  return platform::net::IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, octet});
}

// No pool is asked here, so a test that mixes these with Home leases must pick octets its pool
// does not hand out.
inline ClientLeaseHandle classic_lease(const std::string& who, std::uint8_t octet, std::uint64_t sequence,
                                       std::uint64_t at_ms) {
  ClientLease lease;
  lease.identity = std::make_shared<const std::string>(who);
  lease.routes = std::make_shared<const std::vector<platform::net::IpNet>>();
  lease.tunnel_ipv4 = client_ipv4(octet);
  lease.tunnel_ipv6 = client_ipv6(octet);
  return std::make_shared<LeaseEntry>(std::move(lease), sequence, at_ms);
}

struct HomeLeaseOptions {
  std::optional<PasswordCredential> credential = std::nullopt;
  home::HomeConnectionMode mode = home::HomeConnectionMode::HomeOnly;
  bool sharing_hidden = false;
  std::uint64_t supported_capabilities = 0;  // of the request that creates the lease
  // The authorization's clock: the runtime's in tests that read its expiry.
  const platform::Clock* clock = nullptr;
  std::vector<platform::net::IpNet> routes = {};  // the admitted routes
};

struct BuiltHomeLease {
  ClientLeaseHandle entry;
  home_authorization::HomeAuthorizationHandle authorization;
  home_authorization::AuthenticatedEndpoint endpoint;  // the one the authorization is bound to
};

// A Home lease whose IPv4 address comes from the pool (it returns there when the Home part
// goes); nothing when the pool is empty.
inline std::optional<BuiltHomeLease> home_lease(const std::string& who, const SharedAddressPool& pool,
                                                std::uint64_t sequence, std::uint64_t at_ms,
                                                HomeLeaseOptions options = {}) {
  // Reserved before anything else is built, so an empty pool leaves nothing to undo.
  auto reservation = AddressReservation::allocate(pool);
  if (!reservation) return std::nullopt;
  const platform::net::IpAddr ipv4 = reservation->address();
  const std::uint8_t octet = ipv4.v4_octets()[3];
  home::HomeAdmission admission{
      .host_name = std::nullopt,
      .policy = home::HomeAdmittedPolicy{.routes = home::share_networks(std::move(options.routes)),
                                         .home_networks = home::share_networks({}),
                                         .virtual_dns = home::share_addresses({}),
                                         .route_index = {},
                                         .generation = *home::HomePolicyGeneration::create(1),
                                         .dns = home::HomeDnsPolicyKind::StrictHome,
                                         .mode = options.mode},
      .session_id = session_id(static_cast<std::uint16_t>(sequence + 1)),
      .attempt_id = attempt_id(),
      .tunnel_ipv6 = client_ipv6(octet),
      .tunnel_ip = ipv4,
      .directory_available = false,
  };
  // The expiry is computed from the same clock the authorization is given, so the 24 hours hold on
  // that clock, virtual or real.
  const platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::system_clock();
  home_authorization::AuthenticatedEndpoint endpoint;
  endpoint.expires_at = clock.now() + std::chrono::hours(24);
  // The number is cut to one byte and repeated: sequence 4 fills the id with 5, and sequences 256
  // apart get equal ids.
  endpoint.session_id.fill(static_cast<std::uint8_t>(sequence + 1));
  auto authorization = home_authorization::HomeAuthorizationHandle::create(admission, endpoint, true, clock);
  home::HomeConnectRequest request{.supported_capabilities = options.supported_capabilities,
                                   .attempt_id = attempt_id(),
                                   .session_id = std::nullopt,
                                   .known_policy_generation = std::nullopt,
                                   .access_password = std::nullopt,
                                   .sharing_hidden = options.sharing_hidden};
  // The lease takes over the reservation here, so its address had to be read earlier. The
  // authorization is not moved, because it is also returned to the caller.
  auto home = std::make_shared<HomeLease>(std::move(options.credential), authorization, std::move(request),
                                          std::move(*reservation));
  ClientLease lease;
  lease.identity = std::make_shared<const std::string>(who);
  // Stays empty even when options.routes is set: those went into the admitted policy above.
  lease.routes = std::make_shared<const std::vector<platform::net::IpNet>>();
  lease.home = std::move(home);
  lease.tunnel_ipv4 = ipv4;
  lease.tunnel_ipv6 = client_ipv6(octet);
  return BuiltHomeLease{std::make_shared<LeaseEntry>(std::move(lease), sequence, at_ms),
                        std::move(authorization), endpoint};
}

// With the defaults the whitelist is on but lists nobody, and host access is Internet.
inline config::AppConfig gateway_config(std::vector<std::string> whitelist = {},
                                        bool whitelist_enabled = true,
                                        config::HostAccessMode access = config::HostAccessMode::Internet) {
  config::AppConfig config;
  config.mode = config::VpnMode::Gateway;
  config.whitelist = std::move(whitelist);
  config.whitelist_enabled = whitelist_enabled;
  config.host_access = access;
  return config;
}

// Inserts the lease as its identity's current one, as an admission path would.
inline platform::runtime::Task<void> admit(GatewayAdmission& admission, ClientLeaseHandle lease) {
  {
    // The inner block releases the write guard before the notification, so whoever reacts to the
    // change does not find the table still held by this coroutine.
    auto maps = co_await admission.leases().write();
    maps->insert_current(lease);
  }
  admission.notify_lease_change();
}

}  // namespace mesh_vpn::admission::fixtures
