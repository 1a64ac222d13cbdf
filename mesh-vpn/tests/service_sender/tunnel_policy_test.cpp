// The local tunnel policy over real gateway admission state on the virtual clock: where a
// classic packet, a Home packet of the gateway and a Home packet of a client go, and the
// refusals of each branch with their texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../packet/packet_fixtures.hpp"
#include "packet/ip_packet.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/sender/tunnel_policy.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::sender {
namespace {

namespace rt = platform::runtime;
namespace packets = packet::testing;
namespace fixtures = admission::fixtures;

// The target's identity, or the refusal's text. The policy must outlive the task.
rt::Task<std::string> decide(const TunnelPolicy& policy, std::vector<std::uint8_t> bytes,
                             std::optional<HomeAuthorizationHandle> authorization = std::nullopt) {
  // The coroutine frame owns bytes because they are passed by value, so the packet data outlives
  // the co_await below; policy is only a reference. A packet that fails to parse yields a text
  // starting with "unparsed: ", which no test expects, so a broken fixture cannot pass for a
  // refusal by the policy.
  auto parsed = packet::IpPacket::parse(bytes, 1500);
  if (!parsed) co_return "unparsed: " + to_string(parsed.error());
  auto deciding = policy.outbound_target(*parsed, authorization);
  auto decided = co_await std::move(deciding);
  // The first star opens the result and the second reaches the identity string behind it. Success
  // and refusal both come back as plain text, so a test can compare either with one string.
  co_return decided ? **decided : to_string(decided.error());
}

// The port numbers are the same for each packet, so the cases below differ only in addresses,
// authorization and policy.
std::vector<std::uint8_t> udp(const std::string& source, const std::string& destination) {
  return packets::ipv4(source, destination, packets::UDP, packets::udp(40000, 9999));
}

TEST(TunnelPolicy, AClassicPacketGoesToTheLeaseThatOwnsItsDestination) {
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    const std::string device = fixtures::identity(1);
    const auto config = fixtures::gateway_config({device});
    auto plain = admission::GatewayAdmission::assemble(config, true, nullptr,
                                                       admission::HomePasswordAccess::disabled(), rt::clock());
    auto admitting = fixtures::admit(*plain, fixtures::classic_lease(device, 9, 1, plain->now_milliseconds()));
    co_await std::move(admitting);
    const TunnelPolicy policy(PolicySet::from_config(config, plain));
    auto to_device = decide(policy, udp("192.168.1.5", "10.77.0.9"));
    EXPECT_EQ(co_await std::move(to_device), device);
    auto to_nobody = decide(policy, udp("192.168.1.5", "10.77.0.50"));
    EXPECT_EQ(co_await std::move(to_nobody),
              to_string(VpnError::security("destination 10.77.0.50 is not a connected client")));

    // Without classic admission, or without admission state, a packet needs a Home session.
    auto home_only = admission::GatewayAdmission::assemble(config, false, nullptr,
                                                           admission::HomePasswordAccess::disabled(), rt::clock());
    const std::string missing = to_string(VpnError::security("Home packet is missing authorization"));
    const TunnelPolicy home_policy(PolicySet::from_config(config, home_only));
    auto refused = decide(home_policy, udp("192.168.1.5", "10.77.0.9"));
    EXPECT_EQ(co_await std::move(refused), missing);
    const TunnelPolicy stateless_policy(PolicySet::from_config(config, nullptr));
    auto stateless = decide(stateless_policy, udp("192.168.1.5", "10.77.0.9"));
    EXPECT_EQ(co_await std::move(stateless), missing);
  });
}

TEST(TunnelPolicy, AHomePacketGoesToItsSessionsDeviceOrToTheClientsGateway) {
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    const std::string device = fixtures::identity(2);
    auto config = fixtures::gateway_config({device});
    auto admission = admission::GatewayAdmission::assemble(config, false, nullptr,
                                                           admission::HomePasswordAccess::disabled(), rt::clock());
    // This builds a lease with an address from the admission's own pool but does not admit it yet.
    // The test can thus hold a valid authorization while the gateway still knows no lease for it.
    auto built = fixtures::home_lease(device, admission->address_pool(), 0, admission->now_milliseconds(),
                                      {.clock = &rt::clock(),
                                       .routes = {platform::net::parse_net("192.168.1.0/24").value()}});
    // The gtest ASSERT macros use a plain return, which a coroutine cannot contain, hence the CO_
    // variant. It has to stop the test here because built is dereferenced from the next line on.
    CO_ASSERT_TRUE(built.has_value());
    const auto& authorization = built->authorization;
    const std::string tunnel = platform::net::to_string(authorization.admission().tunnel_ip);

    // The gateway: towards the session's tunnel address only, to the lease's identity.
    const TunnelPolicy gateway(PolicySet::from_config(config, admission));
    auto before = decide(gateway, udp("192.168.1.5", tunnel), authorization);
    EXPECT_EQ(co_await std::move(before), to_string(VpnError::security("Home tunnel has no destination identity")));
    // The policy was built before this admission and is not rebuilt, yet the next packet reaches
    // the device. The policy therefore reads the live admission state for each packet and not a
    // copy taken at construction.
    auto admitting = fixtures::admit(*admission, built->entry);
    co_await std::move(admitting);
    auto to_device = decide(gateway, udp("192.168.1.5", tunnel), authorization);
    EXPECT_EQ(co_await std::move(to_device), device);
    auto elsewhere = decide(gateway, udp("192.168.1.5", "10.77.0.200"), authorization);
    EXPECT_NE(co_await std::move(elsewhere), device);

    // The client: from its tunnel address, under its current authorization, to its gateway.
    config.mode = config::VpnMode::Client;
    config.gateway_identity = "gateway-identity";
    const PolicySet client_set = PolicySet::from_config(config, nullptr);
    // The set with the authorization is a separate value; client_set is const and stays without
    // one, which the stale case below relies on.
    const TunnelPolicy client(client_set.with_home_authorization(authorization));
    // The addresses are swapped compared with the gateway cases: on the client the tunnel address
    // is the source of outbound traffic, so that is the side the policy has to match.
    auto to_gateway = decide(client, udp(tunnel, "192.168.1.5"), authorization);
    EXPECT_EQ(co_await std::move(to_gateway), "gateway-identity");
    auto spoofed = decide(client, udp("10.77.0.200", "192.168.1.5"), authorization);
    EXPECT_NE(co_await std::move(spoofed), "gateway-identity");
    // This policy holds no authorization while the packet still carries the earlier one, as when a
    // session changes between queueing and sending. The mismatch is refused even though the source
    // address is right.
    const TunnelPolicy replaced(client_set);
    auto stale = decide(replaced, udp(tunnel, "192.168.1.5"), authorization);
    EXPECT_EQ(co_await std::move(stale), to_string(VpnError::security("Home client authorization changed")));
  });
}

}  // namespace
}  // namespace mesh_vpn::service::sender
