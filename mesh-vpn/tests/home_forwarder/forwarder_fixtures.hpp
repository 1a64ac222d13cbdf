#pragma once
// What the Home forwarder tests build on: a budget of an 8 GiB machine, a Home authorization
// on the runtime's clock, and framed DNS messages written with the test home network's writer.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "../home_authorization/authorization_fixtures.hpp"
#include "../home_budget/budget_fixtures.hpp"
#include "home_lan/dns_wire.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "../home/home_fixtures.hpp"
#include "netstack_brastack/udp.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/home_budget.hpp"
#include "userspace_gateway/home_forwarder/forwarders.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::testing {

using home_budget::testing::GIB;
using home_lan::WireBytes;

inline constexpr std::uint16_t FLAGS_QUERY = 0x0100;
inline constexpr std::uint16_t FLAGS_NOERROR = 0x8180;
inline constexpr std::uint16_t FLAGS_NXDOMAIN = 0x8183;
inline constexpr std::uint16_t FLAGS_SERVFAIL = 0x8182;

// An active authorization of the granted test admission on the current runtime's clock.
inline home_authorization::HomeAuthorizationHandle live_authorization(
    home::HomeAdmission admission = home_authorization::testing::admission()) {
  const auto& clock = platform::runtime::clock();
  return home_authorization::HomeAuthorizationHandle::create(
      std::move(admission), home_authorization::testing::endpoint(clock.now() + std::chrono::hours(24), 1), true, clock);
}

// Renews `authorization` as a connected device does, until aborted: without it a test that
// runs past the authorization's lifetime on a loaded machine loses its lease mid-transfer.
inline platform::runtime::Task<void> keep_renewing(home_authorization::HomeAuthorizationHandle authorization) {
  for (;;) {
    co_await platform::runtime::sleep(home_authorization::AUTHORIZATION_LIFETIME / 3);
    (void)authorization.refresh();
  }
}

// A message of one question for `name` (type A) with the given flags.
inline WireBytes dns_message(std::uint16_t id, std::string_view name, std::uint16_t flags) {
  home_lan::DnsWriter writer(id, flags);
  writer.question(home_lan::wire_name(name), 1);
  return writer.bytes();
}

// The message behind its 2-byte length, as DNS over TCP carries it.
inline WireBytes framed(const WireBytes& message) {
  WireBytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

inline constexpr auto ARRIVES = std::chrono::seconds(10);  // generous: only a lost packet waits this long
inline constexpr auto SILENCE = std::chrono::milliseconds(300);  // how long "nothing came" is watched for

inline const platform::net::SocketAddr VIRTUAL_RESOLVER_V4{home::policy::VIRTUAL_DNS_IPV4, 53};
inline const platform::net::SocketAddr VIRTUAL_RESOLVER_V6{home::policy::VIRTUAL_DNS_IPV6, 53};

inline home::EffectiveHomeDns strict_dns(platform::net::SocketAddr resolver) {
  return {home::StrictHomeDns{resolver, home::HomeResolverTransport::UdpAndTcp}};
}
inline home::EffectiveHomeDns fallback_dns(std::vector<platform::net::SocketAddr> resolvers) {
  return {home::HostFallbackDns{std::make_shared<const std::vector<platform::net::SocketAddr>>(std::move(resolvers))}};
}
inline home::EffectiveHomeDns current_network_dns() { return {home::CurrentNetworkDns{}}; }

// A registry of an 8 GiB machine's budget, with Home leases of its own.
struct RegistryRig {
  home_budget::GatewayResourceBudget budget = home_budget::testing::service_budget(8 * GIB);
  platform::runtime::CancellationToken cancel;
  std::unique_ptr<HomeGatewayForwarders> registry = std::make_unique<HomeGatewayForwarders>(1500, budget, cancel);
  admission::SharedAddressPool pool = std::make_shared<admission::AddressPool>();
  std::uint8_t next_session = 1;

  ~RegistryRig() { cancel.cancel(); }

  static home::HomeAttemptId attempt_id() {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(0x42);
    return *home::HomeAttemptId::create(bytes);
  }

  // A Home lease with its own authorization on the runtime's clock, admitted with `dns` and the
  // virtual resolvers given, as the forwarder receives it. `session` 0: a fresh session id.
  ForwarderLease lease(home::EffectiveHomeDns dns,
                       std::vector<platform::net::IpAddr> virtual_dns = {home::policy::VIRTUAL_DNS_IPV4,
                                                                         home::policy::VIRTUAL_DNS_IPV6},
                       std::uint8_t session = 0) {
    auto address = admission::AddressReservation::allocate(pool);
    EXPECT_TRUE(address);
    const platform::net::IpAddr ipv4 = address->address();
    const std::uint8_t octet = ipv4.v4_octets()[3];
    const platform::net::IpAddr ipv6 = platform::net::IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, octet});
    std::array<std::uint8_t, 16> id{};
    id.fill(session == 0 ? next_session++ : session);
    home::HomeAdmission admission{
        .host_name = std::nullopt,
        .policy = home::HomeAdmittedPolicy{.routes = home::share_networks({}),
                                           .home_networks = home::share_networks({}),
                                           .virtual_dns = home::share_addresses(std::move(virtual_dns)),
                                           .route_index = {},
                                           .generation = *home::HomePolicyGeneration::create(1),
                                           .dns = static_cast<home::HomeDnsPolicyKind>(dns.kind.index()),
                                           .mode = home::HomeConnectionMode::HomeOnly},
        .session_id = *home::HomeSessionId::create(id),
        .attempt_id = attempt_id(),
        .tunnel_ipv6 = ipv6,
        .tunnel_ip = ipv4,
        .directory_available = false,
    };
    const home::HomeAdmittedPolicy policy = admission.policy;
    auto authorization = live_authorization(std::move(admission));
    home::HomeConnectRequest request{.attempt_id = attempt_id()};
    admission::ClientLease lease;
    lease.identity = std::make_shared<const std::string>("device-" + std::to_string(octet));
    lease.routes = std::make_shared<const std::vector<platform::net::IpNet>>();
    lease.home = std::make_shared<admission::HomeLease>(std::nullopt, authorization, std::move(request), std::move(*address));
    lease.tunnel_ipv4 = ipv4;
    lease.tunnel_ipv6 = ipv6;
    return ForwarderLease{.lease = std::make_shared<admission::LeaseEntry>(std::move(lease), octet, 0),
                          .dns = std::move(dns),
                          .policy = policy,
                          .host_policy = home::testing::host_policy()};
  }

  static const home_authorization::HomeAuthorizationHandle& authorization(const ForwarderLease& lease) {
    return lease.lease->lease().home->authorization();
  }
  static platform::net::SocketAddr device(const ForwarderLease& lease, std::uint16_t port, bool v6 = false) {
    return {v6 ? lease.lease->lease().tunnel_ipv6 : lease.lease->lease().tunnel_ipv4, port};
  }

  platform::runtime::Task<VpnResult<void>> send_udp(const ForwarderLease& lease, platform::net::SocketAddr from,
                                                    platform::net::SocketAddr to, WireBytes payload) {
    auto packet = netstack_brastack::udp::WriteHalf::build(payload, from, to);
    EXPECT_TRUE(packet.has_value());
    auto sending = registry->send(authorization(lease), std::move(*packet));
    co_return co_await std::move(sending);
  }
  // The next packet towards a device, or nothing within `limit`.
  platform::runtime::Task<std::optional<LeaseEgress>> receive(platform::Duration limit = ARRIVES) {
    auto next = registry->receive();
    auto egress = co_await platform::runtime::timeout(limit, std::move(next));
    if (!egress || !*egress) co_return std::nullopt;
    co_return std::move(**egress);
  }
  // The next datagram towards a device, with the lease it belongs to checked.
  platform::runtime::Task<std::optional<netstack_brastack::udp::Datagram>> receive_udp(
      const ForwarderLease& lease, platform::Duration limit = ARRIVES) {
    auto egress = co_await receive(limit);
    if (!egress) co_return std::nullopt;
    EXPECT_TRUE(egress->authorization.same_authorization(authorization(lease)));
    co_return netstack_brastack::udp::ReadHalf::decode(egress->packet);
  }
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::testing
