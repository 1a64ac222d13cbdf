/*
 * Tests the address, prefix, endpoint and protocol types that the IPv4 and IPv6 code share. An
 * Address holds one family or the other, and the family takes part in equality and in prefix
 * matching, so equal bits in different families do not match. Text forms are compared exactly,
 * which makes a change of format fail here.
 */
#include "brastack/wire/ip.hpp"

#include <gtest/gtest.h>

namespace brastack::wire::ip {
namespace ip_test {

TEST(IpAddress, UnicastRulesOfBothFamilies) {
  struct Case {
    Address address;
    bool unicast;
  };
  const Case cases[] = {
      {Ipv4Address::of(10, 77, 0, 2), true},
      {Ipv4Address::of(0, 0, 0, 0), false},
      {Ipv4Address::of(255, 255, 255, 255), false},
      {Ipv4Address::of(224, 0, 0, 251), false},
      {Ipv4Address::of(239, 255, 255, 255), false},
      {Ipv4Address::of(223, 255, 255, 255), true},
      {IPV6_UNSPECIFIED, false},
      {IPV6_LOOPBACK, true},
      {IPV6_LINK_LOCAL_ALL_NODES, false},
      {Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.address.is_unicast(), c.unicast) << c.address.to_string();
}

TEST(IpAddress, TextForms) {
  const Address v4 = Ipv4Address::of(192, 168, 1, 10);
  EXPECT_EQ(v4.to_string(), "192.168.1.10");
  EXPECT_EQ(v4.debug_string(), "Ipv4(192.168.1.10)");
  const Address v6 = Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1);
  EXPECT_EQ(v6.to_string(), "fd3a:51c8:92b4::1");
  EXPECT_EQ(v6.debug_string(), "Ipv6(fd3a:51c8:92b4::1)");
  // The port follows the last colon, with no brackets around the IPv6 address.
  EXPECT_EQ((Endpoint{v6, 53}).to_string(), "fd3a:51c8:92b4::1:53");
  EXPECT_EQ((ListenEndpoint{std::nullopt, 80}).to_string(), "80");
  EXPECT_EQ((ListenEndpoint{v4, 80}).to_string(), "192.168.1.10:80");
  // The prefix does not clear host bits: the final 1 survives a /0.
  EXPECT_EQ(Cidr(Ipv4Address::of(0, 0, 0, 1), 0).debug_string(), "Ipv4(0.0.0.1/0)");
}

TEST(IpAddress, MappedIpv4IsADifferentKey) {
  const Address v4 = Ipv4Address::of(10, 0, 0, 1);
  const Address mapped = Ipv6Address::of(0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001);
  EXPECT_NE(v4, mapped);
  const AddressHash hash;
  // Equal addresses must hash alike to work as keys in a hash table.
  EXPECT_EQ(hash(v4), hash(Address(Ipv4Address::of(10, 0, 0, 1))));
}

TEST(IpCidr, ContainsByPrefixAndFamily) {
  const Cidr net(Ipv4Address::of(10, 77, 0, 0), 24);
  EXPECT_TRUE(net.contains_addr(Ipv4Address::of(10, 77, 0, 254)));
  EXPECT_FALSE(net.contains_addr(Ipv4Address::of(10, 77, 1, 1)));
  // The family is compared before the bits; a /0 still matches only its own family.
  EXPECT_FALSE(net.contains_addr(IPV6_LOOPBACK));
  EXPECT_TRUE(Cidr(IPV6_LOOPBACK, 0).contains_addr(Ipv6Address::of(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1)));
  // A /10 ends inside the second byte: 0xfe80 and 0xfebf share their top ten bits.
  EXPECT_TRUE(Cidr(Ipv6Address::of(0xfe80, 0, 0, 0, 0, 0, 0, 0), 10)
                  .contains_addr(Ipv6Address::of(0xfebf, 0, 0, 0, 0, 0, 0, 1)));
  EXPECT_EQ(net.broadcast(), Ipv4Address::of(10, 77, 0, 255));
  // Prefix 0 is an edge case, since shifting a 32-bit value by 32 is undefined in C++.
  EXPECT_EQ(Cidr(Ipv4Address::of(0, 0, 0, 1), 0).broadcast(), IPV4_BROADCAST);
}

TEST(IpCidrDeathTest, PrefixBeyondTheFamilyIsAUsageError) {
  // Each prefix is one past the longest its family allows.
  EXPECT_DEATH(Cidr(Ipv4Address::of(10, 0, 0, 0), 33), "assertion failed: prefix_len <= 32");
  EXPECT_DEATH(Cidr(IPV6_LOOPBACK, 129), "assertion failed: prefix_len <= 128");
}

TEST(IpProtocol, DebugNamesAndExactNumbers) {
  EXPECT_EQ(debug_string(Protocol(0)), "HopByHop");
  EXPECT_EQ(debug_string(Protocol(51)), "IpSecAh");
  EXPECT_EQ(debug_string(Protocol(59)), "Ipv6NoNxt");
  EXPECT_EQ(debug_string(Protocol(47)), "Unknown(47)");
  // An unknown protocol keeps its exact number.
  EXPECT_TRUE(Protocol(47).is_unknown());
  EXPECT_EQ(Protocol(47).number(), 47);
}

}  // namespace ip_test
}  // namespace brastack::wire::ip
