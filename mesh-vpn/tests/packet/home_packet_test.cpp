// Home packet validation: each rule's refusal, the order of the rules (packets that break two
// of them), the summary of accepted packets, and no allocation on acceptance.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/home.hpp"
#include "packet_fixtures.hpp"
#include "test_support/allocation_counter.hpp"

namespace mesh_vpn::packet::home {
namespace {

using namespace packet::testing;  // the packet builders
using mesh_vpn::home::HomeAdmission;
using mesh_vpn::home::HomeConnectionMode;
using mesh_vpn::home::HomeDnsPolicyKind;
using queue_flow::PortPair;

// Checks which packets between a device and its home network are accepted, and with what result. A
// table of cases builds raw IP packets. Two tests parse each packet they take from it and validate
// it under the admission for the row's DNS policy and in the row's direction. One compares the
// refusal text or the summary, the other uses just the accepted rows to count allocations. A
// second, smaller table holds packets that break two rules and shows which refusal wins. The tests
// share no mutable state, since each builds its own admissions and packets.
constexpr const char* DEVICE = "10.77.0.5";
constexpr const char* DEVICE_V6 = "fd3a:51c8:92b4::5";
// NAS and ROUTER lie inside the admitted IPv4 routes, so a refusal of a packet between them and
// the device comes from some rule other than the route check.
constexpr const char* NAS = "192.168.1.20";
constexpr const char* ROUTER = "192.168.1.1";
constexpr const char* NAS_V6 = "fd12:3456:789a:1::20";
// Under StrictHome and HostFallback this address is a virtual endpoint that takes TCP port 22,
// echo and DNS. Under CurrentNetwork the same address is refused as reserved.
constexpr const char* HOST = "10.77.0.1";
// The IPv6 resolver is narrower than HOST: port 53 passes, but even an ICMPv6 echo request is
// refused.
constexpr const char* HOST_V6 = "fd3a:51c8:92b4::1";

// Confirms that the fixture really carries the requested policy, as a row run under the wrong one
// could pass or fail for an unrelated reason. The function returns a value, so it has to use
// EXPECT; the ASSERT macros work only in functions returning void.
HomeAdmission admission(HomeDnsPolicyKind dns) {
  HomeAdmission out = home_admission(dns);
  EXPECT_EQ(out.policy.dns, dns);
  return out;
}

// Rows are initialized by position, so the field order matters. A refused row that needs a policy
// other than the default has to write {} for the summary to reach the last field.
struct HomeCase {
  std::string name;
  Bytes bytes;
  // Selects which end must be the device: the source when false, the destination when true. The
  // same SYN from DEVICE to NAS is accepted with false and refused as a tunnel address error with
  // true.
  bool to_device = false;
  std::string error;                      // empty: accepted with `summary`
  HomePacketSummary summary = {};
  HomeDnsPolicyKind dns = HomeDnsPolicyKind::StrictHome;
};

// Ports stay empty for ICMP. The opens flag is expected for a TCP SYN without ACK and for an IPv4
// echo request; a SYN-ACK, an echo reply and empty ICMP data leave it false.
HomePacketSummary summary(std::uint8_t protocol, std::optional<PortPair> ports, bool opens = false) {
  return {.ports = ports, .opens_connection = opens, .protocol = protocol};
}

// These texts are compared for equality with the validator's, so a change of wording there has to
// be repeated here.
const std::string TUNNEL = "Home packet has an incorrect tunnel address";
const std::string RESERVED = "Home packet targets a reserved address";
const std::string OUTSIDE = "Home packet is outside its admitted routes";
// Covers first fragments, later fragments and option words alike. A packet with only the
// don't-fragment bit set is accepted.
const std::string OPTIONS = "Home IPv4 fragments and options are unsupported";
// Used when the fixed header does not fit: 19 bytes of TCP where 20 are needed, or 7 bytes of UDP
// where 8 are.
const std::string TRUNCATED = "Home transport header is truncated";
// The data offset counts 4-byte words. An offset of 4 gives 16 bytes, below the 20-byte minimum;
// 15 gives 60 bytes, past the end of a 20-byte segment; 6 with one option word is accepted.
const std::string TCP_INVALID = "Home TCP header is invalid";
// The length field is refused when it is too large, as with 20 in 16 bytes, and also when it is
// too small, as with 9 in 12 bytes in the order test.
const std::string UDP_LENGTH = "Home UDP length is invalid";
// An IPv6 hop-by-hop header is refused even though valid UDP follows it.
const std::string UNSUPPORTED = "Home transport protocol or IPv6 extension is unsupported";
const std::string VIRTUAL = "Home virtual endpoint permits only DNS and IPv4 host access";
// Depends on the sender as well as the packet: a SYN from HOST to the device is refused, while the
// same SYN from NAS is accepted and marked as opening a connection.
const std::string HOST_ACCESS = "Home host access cannot open connections to this device";
// The port on the home side decides. Port 5353 at NAS is refused in both directions, but the
// device may use 5353 as its own source port.
const std::string DISCOVERY = "Home discovery traffic is unsupported";
// Applies to what the device sends to ports 53, 853 and 5355 under StrictHome. Answers from the
// router's port 53 pass, and so does a packet whose source port on the device is 53.
const std::string STRICT_DNS = "Home DNS must use the admitted virtual endpoint";

// Groups follow the order in which the rules are applied, so a row meant for a later rule must
// satisfy the earlier ones. For example, the Internet packet with an option word is refused for
// its route, not for its option.
std::vector<HomeCase> home_cases() {
  const auto current = HomeDnsPolicyKind::CurrentNetwork;
  // This admission also reaches Internet addresses. Running the loopback and link-local rows under
  // it shows that they are refused as reserved even where the routes are wide.
  const auto fallback = HomeDnsPolicyKind::HostFallback;
  return {
      // 1. Tunnel address: the device's side of the packet, by direction.
      {"from another tunnel address", ipv4("10.77.0.7", NAS, TCP, tcp(40000, 22, SYN)), false, TUNNEL},
      {"to another tunnel address", ipv4(NAS, "10.77.0.7", TCP, tcp(22, 40000, SYN | ACK)), true, TUNNEL},
      {"from the device, held as if to it", ipv4(DEVICE, NAS, TCP, tcp(40000, 22, SYN)), true, TUNNEL},
      {"from another IPv6 tunnel address", ipv6("fd3a:51c8:92b4::7", NAS_V6, UDP, udp(5000, 6000)), false, TUNNEL},
      {"from the device's IPv4 address in IPv4-mapped form",
       ipv6("::ffff:10.77.0.5", NAS_V6, UDP, udp(5000, 6000)), false, TUNNEL},
      // 2. Reserved addresses, unless a virtual resolver address.
      {"to the host endpoint with no virtual resolvers", ipv4(DEVICE, HOST, TCP, tcp(40000, 22, SYN)), false, RESERVED,
       {}, current},
      {"to another lease's address", ipv4(DEVICE, "10.77.0.9", TCP, tcp(40000, 22, SYN)), false, RESERVED},
      {"to loopback", ipv4(DEVICE, "127.0.0.1", TCP, tcp(40000, 22, SYN)), false, RESERVED, {}, fallback},
      {"to IPv6 loopback", ipv6(DEVICE_V6, "::1", TCP, tcp(40000, 22, SYN)), false, RESERVED, {}, fallback},
      {"to link-local", ipv6(DEVICE_V6, "fe80::1", UDP, udp(5000, 6000)), false, RESERVED, {}, fallback},
      {"to the VPN's own IPv6 range", ipv6(DEVICE_V6, "fd3a:51c8:92b4::2", UDP, udp(5000, 6000)), false, RESERVED,
       {}, fallback},
      // 3. Routes.
      {"to the Internet in HomeOnly mode", ipv4(DEVICE, "8.8.8.8", TCP, tcp(40000, 443, SYN)), false, OUTSIDE},
      {"to the Internet with an option word, HomeOnly",
       ipv4(DEVICE, "8.8.8.8", TCP, tcp(40000, 443, SYN), {.option_words = 1}), false, OUTSIDE},
      {"to the Internet in HomeInternet mode", ipv4(DEVICE, "8.8.8.8", TCP, tcp(40000, 443, SYN)), false, "",
       summary(TCP, PortPair{40000, 443}, true), fallback},
      {"to another home network", ipv4(DEVICE, "192.168.2.20", UDP, udp(5000, 6000)), false, OUTSIDE},
      {"from outside the routes to the device", ipv4("192.168.2.20", DEVICE, UDP, udp(6000, 5000)), true, OUTSIDE},
      // 4. The IP header again.
      {"an option word", ipv4(DEVICE, NAS, TCP, tcp(40000, 22, SYN), {.option_words = 1}), false, OPTIONS},
      {"first fragment", ipv4(DEVICE, NAS, UDP, udp(5000, 6000), {.fragment_field = MORE_FRAGMENTS}), false, OPTIONS},
      {"later fragment", ipv4(DEVICE, NAS, UDP, udp(5000, 6000), {.fragment_field = 0x00b9}), false, OPTIONS},
      {"don't-fragment only", ipv4(DEVICE, NAS, UDP, udp(5000, 6000), {.fragment_field = DONT_FRAGMENT}), false, "",
       summary(UDP, PortPair{5000, 6000})},
      {"an option word and an unknown protocol", ipv4(DEVICE, NAS, 47, Bytes(8, 0), {.option_words = 1}), false,
       OPTIONS},
      // 5. Transport.
      {"IPv6 hop-by-hop header", ipv6(DEVICE_V6, NAS_V6, 0, hop_by_hop(UDP, udp(5000, 6000))), false, UNSUPPORTED},
      {"GRE", ipv4(DEVICE, NAS, 47, Bytes(8, 0)), false, UNSUPPORTED},
      {"TCP of 19 bytes", ipv4(DEVICE, NAS, TCP, Bytes(19, 0)), false, TRUNCATED},
      {"TCP with data offset 4", ipv4(DEVICE, NAS, TCP, tcp(40000, 22, SYN, 4)), false, TCP_INVALID},
      {"TCP whose data offset passes its end", ipv4(DEVICE, NAS, TCP, with_data_offset(tcp(40000, 22, SYN), 15)), false,
       TCP_INVALID},
      {"TCP with an option word", ipv4(DEVICE, NAS, TCP, tcp(40000, 22, SYN, 6)), false, "",
       summary(TCP, PortPair{40000, 22}, true)},
      {"UDP of 7 bytes", ipv4(DEVICE, NAS, UDP, Bytes(7, 0)), false, TRUNCATED},
      {"UDP length 20 in 16 bytes", ipv4(DEVICE, NAS, UDP, udp(5000, 6000, 8, 20)), false, UDP_LENGTH},
      {"UDP of 7 bytes to the host's DNS port", ipv4(DEVICE, HOST, UDP, Bytes(7, 0)), false, TRUNCATED},
      {"ICMP echo request", ipv4(DEVICE, NAS, ICMP, icmp(8)), false, "", summary(ICMP, std::nullopt, true)},
      {"ICMP echo reply", ipv4(DEVICE, NAS, ICMP, icmp(0)), false, "", summary(ICMP, std::nullopt, false)},
      {"empty ICMP", ipv4(DEVICE, NAS, ICMP, {}), false, "", summary(ICMP, std::nullopt, false)},
      {"ICMPv6 echo request", ipv6(DEVICE_V6, NAS_V6, ICMPV6, icmp(128)), false, "", summary(ICMPV6, std::nullopt)},
      {"IPv6 TCP SYN-ACK", ipv6(DEVICE_V6, NAS_V6, TCP, tcp(40000, 22, SYN | ACK)), false, "",
       summary(TCP, PortPair{40000, 22}, false)},
      // 6. Virtual endpoints.
      {"TCP to the host's port 853", ipv4(DEVICE, HOST, TCP, tcp(40000, 853, SYN)), false, VIRTUAL},
      {"UDP to the host's port 5355", ipv4(DEVICE, HOST, UDP, udp(5000, 5355)), false, VIRTUAL},
      {"UDP to the host's port 5353", ipv4(DEVICE, HOST, UDP, udp(5000, 5353)), false, VIRTUAL},
      {"TCP to the host's port 22", ipv4(DEVICE, HOST, TCP, tcp(40000, 22, SYN)), false, "",
       summary(TCP, PortPair{40000, 22}, true)},
      {"UDP to the host's port 53", ipv4(DEVICE, HOST, UDP, udp(5000, 53)), false, "", summary(UDP, PortPair{5000, 53})},
      {"ICMP echo to the host", ipv4(DEVICE, HOST, ICMP, icmp(8)), false, "", summary(ICMP, std::nullopt, true)},
      {"TCP to the host's port 22, host fallback", ipv4(DEVICE, HOST, TCP, tcp(40000, 22, SYN)), false, "",
       summary(TCP, PortPair{40000, 22}, true), fallback},
      {"UDP to the IPv6 resolver's port 123", ipv6(DEVICE_V6, HOST_V6, UDP, udp(5000, 123)), false, VIRTUAL},
      {"ICMPv6 echo to the IPv6 resolver", ipv6(DEVICE_V6, HOST_V6, ICMPV6, icmp(128)), false, VIRTUAL},
      {"UDP to the IPv6 resolver's port 53", ipv6(DEVICE_V6, HOST_V6, UDP, udp(5000, 53)), false, "",
       summary(UDP, PortPair{5000, 53})},
      {"TCP from the IPv6 resolver's port 53", ipv6(HOST_V6, DEVICE_V6, TCP, tcp(53, 40000, ACK)), true, "",
       summary(TCP, PortPair{53, 40000})},
      {"UDP from the IPv6 resolver's port 54", ipv6(HOST_V6, DEVICE_V6, UDP, udp(54, 5000)), true, VIRTUAL},
      // 7. The host never opens a connection to the device.
      {"TCP SYN from the host", ipv4(HOST, DEVICE, TCP, tcp(22, 40000, SYN)), true, HOST_ACCESS},
      {"ICMP echo request from the host", ipv4(HOST, DEVICE, ICMP, icmp(8)), true, HOST_ACCESS},
      {"TCP SYN-ACK from the host", ipv4(HOST, DEVICE, TCP, tcp(22, 40000, SYN | ACK)), true, "",
       summary(TCP, PortPair{22, 40000}, false)},
      {"ICMP echo reply from the host", ipv4(HOST, DEVICE, ICMP, icmp(0)), true, "", summary(ICMP, std::nullopt)},
      {"TCP SYN from a home server", ipv4(NAS, DEVICE, TCP, tcp(22, 40000, SYN)), true, "",
       summary(TCP, PortPair{22, 40000}, true)},
      // 8. Discovery.
      {"UDP to a home server's port 5353", ipv4(DEVICE, NAS, UDP, udp(5000, 5353)), false, DISCOVERY, {},
       HomeDnsPolicyKind::HostFallback},
      {"UDP from a home server's port 5353", ipv4(NAS, DEVICE, UDP, udp(5353, 5000)), true, DISCOVERY},
      {"UDP from port 5353 to a home server", ipv4(DEVICE, NAS, UDP, udp(5353, 5000)), false, "",
       summary(UDP, PortPair{5353, 5000})},
      // 9. Strict DNS.
      {"DNS to the router, strict", ipv4(DEVICE, ROUTER, UDP, udp(5000, 53)), false, STRICT_DNS},
      {"DNS over TLS to the router, strict", ipv4(DEVICE, ROUTER, TCP, tcp(40000, 853, SYN)), false, STRICT_DNS},
      {"LLMNR to a home server, strict", ipv6(DEVICE_V6, NAS_V6, UDP, udp(5000, 5355)), false, STRICT_DNS},
      {"DNS to the router, host fallback", ipv4(DEVICE, ROUTER, UDP, udp(5000, 53)), false, "",
       summary(UDP, PortPair{5000, 53}), fallback},
      {"DNS to the router, current network", ipv4(DEVICE, ROUTER, UDP, udp(5000, 53)), false, "",
       summary(UDP, PortPair{5000, 53}), current},
      {"DNS answer from the router, strict", ipv4(ROUTER, DEVICE, UDP, udp(53, 5000)), true, "",
       summary(UDP, PortPair{53, 5000})},
      {"DNS answer from the router, current network", ipv4(ROUTER, DEVICE, UDP, udp(53, 5000)), true, "",
       summary(UDP, PortPair{53, 5000}), current},
      {"DNS answer from the router, host fallback", ipv4(ROUTER, DEVICE, UDP, udp(53, 5000)), true, "",
       summary(UDP, PortPair{53, 5000}), fallback},
      {"from the router's port 53 to a home server, strict", ipv4(DEVICE, ROUTER, UDP, udp(53, 5000)), false, "",
       summary(UDP, PortPair{53, 5000})},
  };
}

// Each row must get through the parser first, so that the refusal compared below comes from home
// validation. A failed ASSERT ends the whole test and leaves the later rows unchecked; the trace
// names the row that stopped it.
TEST(HomePacketValidationTest, EachRuleRefusesWithItsText) {
  const HomeAdmission strict = admission(HomeDnsPolicyKind::StrictHome);
  const HomeAdmission current = admission(HomeDnsPolicyKind::CurrentNetwork);
  const HomeAdmission fallback = admission(HomeDnsPolicyKind::HostFallback);
  for (const HomeCase& c : home_cases()) {
    SCOPED_TRACE(c.name);
    auto parsed = IpPacket::parse(c.bytes, 1500);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    // Binds to one of the three admissions above without copying it.
    const HomeAdmission& held = c.dns == HomeDnsPolicyKind::StrictHome  ? strict
                                : c.dns == HomeDnsPolicyKind::CurrentNetwork ? current
                                                                             : fallback;
    auto result = validate_home_packet_checked(*parsed, held, c.to_device);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << to_string(result.error());
      EXPECT_EQ(*result, c.summary);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), VpnError::Kind::Packet);
      // text() is the bare rule text. The prefix "IP packet rejected: " appears only through
      // to_string, as the test of rejected() shows.
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// Each row breaks two rules; the earlier one names the refusal.
TEST(HomePacketValidationTest, TheFirstBrokenRuleDecides) {
  // Strict policy is needed by the last row, whose second broken rule exists only there, and it
  // also makes HOST a virtual endpoint for the rows that target it.
  const HomeAdmission strict = admission(HomeDnsPolicyKind::StrictHome);
  struct OrderCase {
    std::string name;
    Bytes bytes;
    bool to_device;
    std::string first;
  };
  // Each row pairs a rule with one applied later. In the transport row, 8 header bytes and 4 data
  // bytes claim a length of 9 and go to port 853 on HOST, so the length error must win over the
  // endpoint refusal.
  const OrderCase cases[] = {
      {"tunnel, then reserved", ipv4("10.77.0.7", "127.0.0.1", TCP, tcp(1, 22, SYN)), false, TUNNEL},
      {"reserved, then routes", ipv4(DEVICE, "169.254.1.1", TCP, tcp(1, 22, SYN)), false, RESERVED},
      {"routes, then header", ipv4(DEVICE, "8.8.8.8", UDP, udp(1, 53), {.fragment_field = MORE_FRAGMENTS}), false,
       OUTSIDE},
      {"header, then transport", ipv4(DEVICE, NAS, TCP, Bytes(4, 0), {.option_words = 2}), false, OPTIONS},
      {"transport, then virtual endpoint", ipv4(DEVICE, HOST, UDP, udp(1, 853, 4, 9)), false, UDP_LENGTH},
      {"virtual endpoint, then discovery", ipv4(DEVICE, HOST, UDP, udp(1, 5353)), false, VIRTUAL},
      {"discovery, then strict DNS", ipv6(DEVICE_V6, NAS_V6, UDP, udp(1, 5353)), false, DISCOVERY},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = IpPacket::parse(c.bytes, 1500);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    auto result = validate_home_packet_checked(*parsed, strict, c.to_device);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.first);
  }
}

// Clearing the source string before reading the error would expose an error that only kept a view
// of the caller's buffer.
TEST(HomePacketValidationTest, RejectedCopiesItsText) {
  std::string text = "Home packet is outside its admitted routes";
  const VpnError error = rejected(text);
  text.clear();
  EXPECT_EQ(to_string(error), "IP packet rejected: Home packet is outside its admitted routes");
}

// Measures parsing and validation together, for accepted rows only. The table and the admissions
// are built outside the measured span, so their allocations do not count.
TEST(HomePacketValidationTest, AcceptedPacketsAllocateNothing) {
  const HomeAdmission strict = admission(HomeDnsPolicyKind::StrictHome);
  const HomeAdmission current = admission(HomeDnsPolicyKind::CurrentNetwork);
  const HomeAdmission fallback = admission(HomeDnsPolicyKind::HostFallback);
  std::size_t checked = 0;
  // Twice: the first pass may build the process's reserved ranges.
  for (int pass = 0; pass < 2; ++pass) {
    for (const HomeCase& c : home_cases()) {
      if (!c.error.empty()) continue;
      const HomeAdmission& held = c.dns == HomeDnsPolicyKind::StrictHome  ? strict
                                  : c.dns == HomeDnsPolicyKind::CurrentNetwork ? current
                                                                               : fallback;
      const auto before = test_support::allocations_on_this_thread();
      auto parsed = IpPacket::parse(c.bytes, 1500);
      const bool valid = parsed && validate_home_packet_checked(*parsed, held, c.to_device).has_value();
      // Taken before the expectations run, so that anything the test framework allocates stays out
      // of the difference.
      const auto allocations = test_support::allocations_on_this_thread() - before;
      EXPECT_TRUE(valid) << c.name;
      // Validity is checked in both passes, the allocation count only in the second, once lazily
      // built data exists.
      if (pass == 1) {
        EXPECT_EQ(allocations, 0u) << c.name;
        ++checked;
      }
    }
  }
  // Guards against a loop that skips its rows and passes without measuring anything. The table now
  // has 24 accepted rows, each counted once, so a few may be removed before this fails.
  EXPECT_GE(checked, 20u);
}

}  // namespace
}  // namespace mesh_vpn::packet::home
