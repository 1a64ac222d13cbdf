// The lease's Home mDNS scope and the rules an answer's source must pass, as tables; and the
// one question the query sends for a device's question.

#include <gtest/gtest.h>

#include "home_lan/dns_wire.hpp"
#include "userspace_gateway/home_mdns/query.hpp"
#include "userspace_gateway/home_mdns/scope.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {
namespace {

using platform::net::IpAddr;
using platform::net::parse_ip;
using platform::net::parse_net;

// The tests compare plain values, with no sockets and no network. A policy built from network
// texts goes through HomeMdnsScope::prepare(), which yields merged address ranges, and
// AnswerSourceFilter combines such ranges with the home interface to accept or refuse an answer's
// source. The last test covers the sending side, comparing byte for byte the multicast question
// made from a device's query.
home::HostHomePolicy policy_with(const std::vector<const char*>& networks) {
  home::HostHomePolicy policy{.display_name = "Home",
                              .generation = home::HomePolicyGeneration::create(1).value(),
                              .selected_interface = {home::HardwareInterface{"en0", {2, 0, 0, 0, 0, 1}}},
                              .approved_networks = {},
                              .allow_home_internet = false,
                              .strict_resolver = {},
                              .loopback_resolver_explicitly_accepted = false};
  for (const char* text : networks) policy.approved_networks.push_back(parse_net(text).value());
  return policy;
}

std::string spans_text(const home::AddressRanges& ranges) {
  std::string out;
  for (const home::AddressSpan& span : ranges.spans()) {
    out += (out.empty() ? "" : " ") + platform::net::to_string(IpAddr::from_value(span.family, span.start)) + "-" +
           platform::net::to_string(IpAddr::from_value(span.family, span.end));
  }
  return out;
}

TEST(HomeMdnsScope, RangesAreTheApprovedNetworksMerged) {
  const std::pair<std::vector<const char*>, const char*> cases[] = {
      {{}, ""},
      {{"192.168.0.0/16", "192.168.1.0/24"}, "192.168.0.0-192.168.255.255"},
      {{"10.0.0.7/24"}, "10.0.0.0-10.0.0.255"},
      {{"0.0.0.0/0", "fd00::/8"}, "0.0.0.0-255.255.255.255 fd00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& [networks, expected] : cases) {
    const home::HostHomePolicy policy = policy_with(networks);
    const HomeMdnsScope scope = HomeMdnsScope::prepare(policy);
    EXPECT_EQ(spans_text(scope.ranges()), expected);
    // Merging affects the ranges only: the scope's policy still lists the networks as they were
    // approved.
    EXPECT_EQ(scope.policy(), policy);
  }
}

TEST(HomeMdnsAnswerSources, OnlyPort5353FromTheHomeNetworksOrTheHomeLink) {
  // The home interface's index, which is also the scope ID of its link-local sources; HOME + 1
  // stands for another link.
  constexpr std::uint32_t HOME = 4;
  const home_setup::HomeMdnsInterface with_v6{home_setup::ScopedIpv6Address{parse_ip("fe80::1").value(), 0, 0, HOME},
                                              HOME, parse_ip("192.168.1.10")};
  // With no IPv6 address on the home interface, IPv6 sources are refused even when their scope or
  // network would fit.
  const home_setup::HomeMdnsInterface v4_only{std::nullopt, HOME, parse_ip("192.168.1.10")};
  const auto ranges = [](const std::vector<const char*>& networks) {
    return HomeMdnsScope::prepare(policy_with(networks)).ranges();
  };
  const auto home = ranges({"192.168.1.0/24", "2001:db8:1::/64"});
  struct Case {
    const char* source;
    std::uint16_t port;
    std::uint32_t scope;
    bool with_ipv6;
    home::AddressRanges ranges;
    bool accepted;
  };
  const Case cases[] = {
      {"192.168.1.1", 5353, 0, true, home, true},
      {"192.168.1.1", 5354, 0, true, home, false},
      {"10.0.0.5", 5353, 0, true, home, false},
      {"192.168.1.1", 5353, 0, true, ranges({}), false},
      {"224.0.0.251", 5353, 0, true, ranges({"0.0.0.0/0"}), false},
      {"239.1.2.3", 5353, 0, true, ranges({"0.0.0.0/0"}), false},
      {"0.0.0.0", 5353, 0, true, ranges({"0.0.0.0/0"}), false},
      // Link-local: on the home interface's link whatever the approved networks hold.
      {"fe80::1", 5353, HOME, true, ranges({}), true},
      {"fe80::2", 5353, HOME + 1, true, home, false},
      {"fe80::2", 5353, 0, true, home, false},
      {"fe80::2", 5353, HOME, false, home, false},
      {"fe80::2", 5354, HOME, true, home, false},
      // Other IPv6 sources: inside the approved networks, unscoped or scoped to the home.
      {"2001:db8:1::5", 5353, 0, true, home, true},
      {"2001:db8:1::5", 5353, HOME, true, home, true},
      {"2001:db8:1::5", 5353, HOME + 1, true, home, false},
      {"2001:db8:2::5", 5353, 0, true, home, false},
      {"2001:db8:1::5", 5353, 0, false, home, false},
      {"ff02::fb", 5353, HOME, true, ranges({"::/0"}), false},
      {"::", 5353, 0, true, ranges({"::/0"}), false},
  };
  for (const Case& c : cases) {
    const AnswerSourceFilter filter(c.ranges, c.with_ipv6 ? with_v6 : v4_only);
    EXPECT_EQ(filter.accepts({parse_ip(c.source).value(), c.port, c.scope}), c.accepted)
        << c.source << " port " << c.port << " scope " << c.scope << (c.with_ipv6 ? "" : " (no IPv6 on the home)");
  }
}

TEST(HomeMdnsQuestion, CarriesTheDevicesIdAndLowerCasedQuestionOnly) {
  namespace dm = userspace_stack::dns_message;
  // The device's query holds things that must not be passed on: the recursion-desired flag, the
  // capitals and an OPT record.
  const home_lan::WireBytes device =
      home_lan::DnsWriter(0xbeef, home_lan::WIRE_RD).question(home_lan::wire_name("Printer.LOCAL"), 28).opt(4096).bytes();
  const auto question = dm::local_address_question(device);
  ASSERT_TRUE(question);
  // Only the ID, the lower-cased name and the type 28 survive, with flags 0 and class 1. The whole
  // message is compared, so a leftover flag or extra record would fail.
  const home_lan::WireBytes expected =
      home_lan::DnsWriter(0xbeef, 0).question(home_lan::wire_name("printer.local"), 28, 1).bytes();
  EXPECT_EQ(multicast_question(0xbeef, *question), expected);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_mdns
