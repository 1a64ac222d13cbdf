// The host policy check, the admitted-policy derivation and the admitted-policy check.

#include <gtest/gtest.h>

#include "home_fixtures.hpp"
#include "mesh_vpn/home/policy.hpp"

namespace mesh_vpn::home {
namespace {

using testing::cidr;
using testing::cidrs;
using testing::host_policy;
using testing::ip;

// Drives the three policy steps and compares their verdicts as text: checking a host's own policy,
// deriving the policy a client is admitted with, and checking that admitted policy. Tests start
// from the valid host_policy fixture or a small builder, change what a row names, and expect
// either "ok" or the exact error. Because the texts are exact, the tables also fix which rule
// reports first when a value breaks several. Derivation and the admitted check share one more
// result, a route index that must be built on success.
std::string host_policy_error(const HostHomePolicy& policy) {
  auto checked = policy::validate_host_policy(policy);
  return checked ? "ok" : to_string(checked.error());
}

std::vector<platform::net::IpNet> numbered_networks(int count) {
  std::vector<platform::net::IpNet> out;
  for (int i = 0; i < count; ++i)
    out.push_back(
        platform::net::IpNet(platform::net::IpAddr::v4(10, 0, static_cast<std::uint8_t>(i), 0), 24));
  return out;
}

TEST(HostPolicyCheck, ApprovedNetworksTable) {
  const std::pair<std::vector<platform::net::IpNet>, std::string> cases[] = {
      {cidrs({"11.0.0.0/8"}), "ok"},  // 10.0.0.0/8 would hold the VPN network
      {cidrs({"fd00::/32"}), "ok"},
      {numbered_networks(62), "ok"},
      {{}, "configuration error: Home policy requires an approved network"},
      {cidrs({"192.168.1.7/24"}), "VPN protocol error: Home approved networks contain a noncanonical route"},
      {cidrs({"0.0.0.0/0"}), "VPN protocol error: Home approved networks contain a default route"},
      {cidrs({"192.168.0.0/16", "192.168.1.0/24"}),
       "VPN protocol error: Home approved networks contain overlapping routes"},
      {numbered_networks(63), "VPN protocol error: Home approved networks exceed the route limit"},
      {cidrs({"10.0.0.0/7"}), "configuration error: Home approved networks are wider than a home network"},
      {cidrs({"10.0.0.0/8", "11.0.0.0/8"}),
       "configuration error: Home approved networks are wider than a home network"},
      {cidrs({"fd00::/31"}), "configuration error: Home approved networks are wider than a home network"},
      {cidrs({"10.77.0.0/16"}), "configuration error: Home approved network overlaps the VPN address space"},
      {cidrs({"169.254.0.0/16"}),
       "configuration error: Home approved network overlaps reserved address space"},
  };
  for (const auto& [networks, expected] : cases) {
    HostHomePolicy policy = host_policy();
    policy.approved_networks = networks;
    EXPECT_EQ(host_policy_error(policy), expected) << networks.size();
  }
}

TEST(HostPolicyCheck, ResolverNameAndInterfaceRules) {
  // Port 0, the unspecified address, a multicast address and loopback are all refused with one
  // text. Loopback is the case that a flag can permit, as shown below.
  const std::pair<const char*, bool> resolvers[] = {
      {"192.168.1.1:53", true}, {"192.168.1.1:0", false}, {"0.0.0.0:53", false},
      {"224.0.0.1:53", false},  {"127.0.0.1:53", false},  {"[::1]:53", false},
  };
  for (const auto& [text, accepted] : resolvers) {
    HostHomePolicy policy = host_policy();
    policy.strict_resolver = platform::net::parse_socket_addr(text).value();
    EXPECT_EQ(host_policy_error(policy),
              accepted ? "ok" : "configuration error: Home resolver address requires explicit valid scope")
        << text;
  }
  // The same [::1]:53 that failed in the table passes once the explicit acceptance flag is set.
  HostHomePolicy loopback = host_policy();
  loopback.strict_resolver = platform::net::parse_socket_addr("[::1]:53").value();
  loopback.loopback_resolver_explicitly_accepted = true;
  EXPECT_EQ(host_policy_error(loopback), "ok");

  // The refused long name has 16 letters. The braced identifier is longer still, at 38 characters,
  // yet passes, so it follows a rule of its own that needs the braces.
  const std::pair<std::string, bool> names[] = {
      {"en0", true}, {"bridge100", true}, {"utun-3.x_1", true}, {"", false}, {"abcdefghijklmnop", false},
      {"{6b29fc40-ca47-1067-b31d-00dd010662da}", true}, {"6b29fc40-ca47-1067-b31d-00dd010662da", false},
  };
  for (const auto& [name, accepted] : names) {
    HostHomePolicy policy = host_policy();
    // std::get throws if the form holds another alternative; the fixture starts with a
    // HardwareInterface, so its fields can be edited in place.
    std::get<HardwareInterface>(policy.selected_interface.form).name = name;
    EXPECT_EQ(host_policy_error(policy), accepted ? "ok" : "configuration error: Home interface name is invalid")
        << name;
  }
  // An address must be nonzero and must not have the group bit, the lowest bit of the first byte.
  // 01:00:5e:00:00:01 has it set and fails; 02:00:00:00:00:00 has a different bit set and passes.
  const std::pair<std::array<std::uint8_t, 6>, bool> macs[] = {
      {{0, 0, 0, 0, 0, 0}, false}, {{1, 0, 0x5e, 0, 0, 1}, false}, {{0, 0, 0, 0, 0, 1}, true}, {{2, 0, 0, 0, 0, 0}, true},
  };
  for (const auto& [mac, accepted] : macs) {
    HostHomePolicy policy = host_policy();
    std::get<HardwareInterface>(policy.selected_interface.form).hardware_address = mac;
    EXPECT_EQ(host_policy_error(policy),
              accepted ? "ok" : "configuration error: Home interface hardware address is invalid");
  }
  HostHomePolicy android = host_policy();
  // The Android form is refused here for its kind, even though its name is an ordinary one.
  android.selected_interface = {AndroidInterface{"wlan0", 100}};
  EXPECT_EQ(host_policy_error(android),
            "configuration error: Android network selection requires the Android host runtime");
  // 48 characters pass and 49 fail; an empty name and a line break share the same error.
  const std::pair<std::string, bool> display_names[] = {
      {std::string(48, 'n'), true}, {std::string(49, 'n'), false}, {"line\nbreak", false}, {"", false}};
  for (const auto& [name, accepted] : display_names) {
    HostHomePolicy policy = host_policy();
    policy.display_name = name;
    EXPECT_EQ(host_policy_error(policy), accepted ? "ok" : "configuration error: Home display name is invalid");
  }
}

TEST(HomePolicyBuild, CountsGenerationsUpFromOne) {
  const HostHomePolicy base = host_policy();
  const HomeSetupDraft draft{base.display_name, base.strict_resolver, base.selected_interface, false, true};
  // The last argument is the previous generation, with 0 meaning that none exists yet: 0 gives 1
  // and 7 gives 8. All bits set is the largest value, so it has no successor and the build fails.
  EXPECT_EQ(policy::build_home_policy(draft, base.approved_networks, 0)->generation.value(), 1u);
  EXPECT_EQ(policy::build_home_policy(draft, base.approved_networks, 7)->generation.value(), 8u);
  EXPECT_EQ(to_string(policy::build_home_policy(draft, base.approved_networks, ~std::uint64_t{0}).error()),
            "configuration error: Home policy generation is exhausted");
}

TEST(AdmittedPolicyDerivation, FollowsTheModeAndDnsTable) {
  // Passed to all four table rows, yet it shows up as HostFallback just for internet mode without
  // strict DNS; the other rows must ignore it.
  const auto fallback =
      std::vector<platform::net::SocketAddr>{platform::net::parse_socket_addr("1.1.1.1:53").value()};
  struct Case {
    HomeConnectionMode mode;
    bool strict;
    HomeDnsPolicyKind dns;
    std::vector<platform::net::IpNet> routes;
    std::vector<platform::net::IpNet> home_networks;
    std::size_t virtual_dns;
  };
  // In Home-only mode the approved network is itself a route, and strict DNS adds host routes for
  // the two virtual resolvers. In internet mode the two default routes already cover those
  // resolvers, so the approved network moves to the home network list instead. CurrentNetwork is
  // the one row with no virtual resolvers, since its DNS stays outside the tunnel.
  const Case cases[] = {
      {HomeConnectionMode::HomeOnly, true, HomeDnsPolicyKind::StrictHome,
       cidrs({"192.168.1.0/24", "10.77.0.1/32", "fd3a:51c8:92b4::1/128"}), {}, 2},
      {HomeConnectionMode::HomeOnly, false, HomeDnsPolicyKind::CurrentNetwork, cidrs({"192.168.1.0/24"}), {}, 0},
      {HomeConnectionMode::HomeInternet, true, HomeDnsPolicyKind::StrictHome, cidrs({"0.0.0.0/0", "::/0"}),
       cidrs({"192.168.1.0/24"}), 2},
      {HomeConnectionMode::HomeInternet, false, HomeDnsPolicyKind::HostFallback, cidrs({"0.0.0.0/0", "::/0"}),
       cidrs({"192.168.1.0/24"}), 2},
  };
  for (const Case& c : cases) {
    auto derived = policy::derive(host_policy(), c.mode, c.strict, fallback, HomeResolverTransport::UdpOnly);
    ASSERT_TRUE(derived) << to_string(derived.error());
    const HomeAdmittedPolicy& admitted = derived->second;
    EXPECT_EQ(admitted.dns, c.dns);
    EXPECT_EQ(admitted.route_list(), c.routes);
    EXPECT_EQ(admitted.home_network_list(), c.home_networks);
    EXPECT_EQ(admitted.virtual_dns_list().size(), c.virtual_dns);
    // derive has to hand back a policy whose index is ready, with the host's generation carried
    // over unchanged.
    EXPECT_TRUE(admitted.route_index.is_built());
    EXPECT_EQ(admitted.generation.value(), 3u);
  }
  // The first half of the pair says where queries really go: the host's own resolver with the
  // transport given. An empty fallback list is fine here because strict DNS does not use it.
  auto strict = policy::derive(host_policy(), HomeConnectionMode::HomeOnly, true, {}, HomeResolverTransport::UdpOnly);
  EXPECT_EQ(strict->first, (EffectiveHomeDns{StrictHomeDns{host_policy().strict_resolver, HomeResolverTransport::UdpOnly}}));
}

TEST(AdmittedPolicyDerivation, RefusesWhatTheHostDoesNotAllow) {
  HostHomePolicy lan_only = host_policy();
  lan_only.allow_home_internet = false;
  const auto resolvers = [](std::initializer_list<const char*> texts) {
    std::vector<platform::net::SocketAddr> out;
    for (const char* text : texts) out.push_back(platform::net::parse_socket_addr(text).value());
    return out;
  };
  std::vector<platform::net::SocketAddr> too_many;
  for (int i = 1; i <= 65; ++i)
    too_many.push_back({platform::net::IpAddr::v4(9, 9, 9, static_cast<std::uint8_t>(i)), 53});
  struct Case {
    HostHomePolicy host;
    HomeConnectionMode mode;
    bool strict;
    std::vector<platform::net::SocketAddr> fallback;
    std::string expected;
  };
  // An empty list and an oversized one share a text, while duplicates have their own. The last row
  // passes: a loopback fallback needs no acceptance flag, unlike a loopback strict resolver in the
  // host policy.
  const Case cases[] = {
      {lan_only, HomeConnectionMode::HomeInternet, true, {}, "VPN protocol error: Home host does not allow internet forwarding"},
      {host_policy(), HomeConnectionMode::HomeInternet, false, {}, "VPN protocol error: Home fallback DNS resolver set is invalid"},
      {host_policy(), HomeConnectionMode::HomeInternet, false, too_many, "VPN protocol error: Home fallback DNS resolver set is invalid"},
      {host_policy(), HomeConnectionMode::HomeInternet, false, resolvers({"1.1.1.1:53", "1.1.1.1:53"}),
       "VPN protocol error: Home fallback DNS resolvers contain duplicates"},
      {host_policy(), HomeConnectionMode::HomeInternet, false, resolvers({"1.1.1.1:0"}),
       "configuration error: Home resolver address requires explicit valid scope"},
      {host_policy(), HomeConnectionMode::HomeInternet, false, resolvers({"127.0.0.1:53"}), "ok"},
  };
  for (const Case& c : cases) {
    auto derived = policy::derive(c.host, c.mode, c.strict, c.fallback, HomeResolverTransport::UdpAndTcp);
    EXPECT_EQ(derived ? "ok" : to_string(derived.error()), c.expected);
  }
  HostHomePolicy full = host_policy();
  full.approved_networks = numbered_networks(62);
  // 62 approved networks plus the two DNS host routes make 64, so the largest accepted host policy
  // still derives.
  EXPECT_EQ(policy::derive(full, HomeConnectionMode::HomeOnly, true, {}, {})->second.route_list().size(), 64u);
}

TEST(AdmittedPolicyCheck, RejectsInconsistentPolicies) {
  // Builds an admitted policy directly, bypassing derive, so that combinations derive would not
  // produce can be checked. The route index starts empty.
  const auto admitted = [](HomeConnectionMode mode, HomeDnsPolicyKind dns,
                           std::vector<platform::net::IpNet> routes, std::vector<platform::net::IpNet> home,
                           std::vector<platform::net::IpAddr> resolvers) {
    return HomeAdmittedPolicy{share_networks(std::move(routes)), share_networks(std::move(home)),
                              share_addresses(std::move(resolvers)), {}, HomePolicyGeneration::create(1).value(), dns, mode};
  };
  // The IPv4 endpoint must come before the IPv6 one; the swapped list holds the same two addresses
  // and is still refused.
  const std::vector<platform::net::IpAddr> pair = {ip("10.77.0.1"), ip("fd3a:51c8:92b4::1")};
  const std::vector<platform::net::IpAddr> swapped = {ip("fd3a:51c8:92b4::1"), ip("10.77.0.1")};
  using M = HomeConnectionMode;
  using D = HomeDnsPolicyKind;
  const std::pair<HomeAdmittedPolicy, std::string> cases[] = {
      {admitted(M::HomeInternet, D::CurrentNetwork, cidrs({"0.0.0.0/0", "::/0"}), cidrs({"192.168.1.0/24"}), {}),
       "Home mode and DNS policy are inconsistent"},
      {admitted(M::HomeOnly, D::HostFallback, cidrs({"192.168.1.0/24"}), {}, pair), "Home mode and DNS policy are inconsistent"},
      {admitted(M::HomeOnly, D::CurrentNetwork, cidrs({"192.168.1.0/24"}), {}, pair),
       "current-network DNS cannot have tunnel endpoints"},
      {admitted(M::HomeOnly, D::StrictHome, cidrs({"192.168.1.0/24", "10.77.0.1/32", "fd3a:51c8:92b4::1/128"}), {}, swapped),
       "Home virtual DNS endpoints are invalid"},
      {admitted(M::HomeOnly, D::StrictHome, cidrs({"192.168.1.0/24", "10.77.0.1/32", "fd3a:51c8:92b4::1/128"}), {}, pair), "ok"},
      {admitted(M::HomeOnly, D::StrictHome, cidrs({"192.168.1.0/24", "10.77.0.1/32"}), {}, pair),
       "strict Home-only policy lacks virtual DNS host routes"},
      {admitted(M::HomeInternet, D::StrictHome, cidrs({"0.0.0.0/0"}), cidrs({"192.168.1.0/24"}), pair),
       "Home internet policy requires both default routes"},
      {admitted(M::HomeInternet, D::StrictHome, cidrs({"0.0.0.0/0", "::/0"}), {}, pair),
       "Home internet policy requires a bounded home scope"},
      {admitted(M::HomeOnly, D::CurrentNetwork, cidrs({"0.0.0.0/0"}), {}, {}), "Home-only policy cannot contain a default route"},
      {admitted(M::HomeOnly, D::CurrentNetwork, cidrs({"192.168.1.0/24"}), cidrs({"192.168.1.0/24"}), {}),
       "Home-only policy cannot carry separate home networks"},
      {admitted(M::HomeOnly, D::CurrentNetwork, cidrs({"10.77.0.1/32"}), {}, {}),
       "Home-only scope overlaps reserved address space"},
      {admitted(M::HomeInternet, D::StrictHome, cidrs({"0.0.0.0/0", "::/0"}), cidrs({"12.0.0.0/7"}), pair),
       "Home internet scope is wider than a home network"},
      {admitted(M::HomeOnly, D::CurrentNetwork, cidrs({"10.0.0.0/8", "10.0.0.0/8"}), {}, {}),
       "Home admitted routes contain duplicate routes"},
  };
  for (const auto& [policy, expected] : cases) {
    auto checked = policy::validate_admitted_policy(policy);
    EXPECT_EQ(checked ? "ok" : to_string(checked.error()), expected == "ok" ? "ok" : "VPN protocol error: " + expected);
    // The policy is const here, yet the check fills its route index. The index must exist exactly
    // when the check passed, so a built index tells later code that the policy was validated.
    EXPECT_EQ(policy.route_index.is_built(), checked.has_value());
  }
}

}  // namespace
}  // namespace mesh_vpn::home
