// Socket addresses at the device edge: the platform's values out, the stack's wire values in.

#include <gtest/gtest.h>

#include "netstack_brastack/socket_address.hpp"

namespace netstack_brastack {
namespace {

namespace ip = brastack::wire::ip;

TEST(SocketAddressEdge, BothFamiliesConvertBothWaysAndKeepTheirText) {
  struct Case {
    ip::Address wire;
    const char* text;  // with port 5353
  };
  const Case cases[] = {
      {ip::Ipv4Address::of(10, 77, 0, 2), "10.77.0.2:5353"},
      {ip::IPV4_UNSPECIFIED, "0.0.0.0:5353"},
      {ip::Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2), "[fd3a:51c8:92b4::2]:5353"},
      {ip::IPV6_LOOPBACK, "[::1]:5353"},
      {ip::Ipv6Address::of(0, 0, 0, 0, 0, 0xffff, 0x0a4d, 0x0002), "[::ffff:10.77.0.2]:5353"},
  };
  for (const Case& c : cases) {
    const SocketAddress address{from_wire(c.wire), 5353};
    EXPECT_EQ(platform::net::to_string(address), c.text);
    EXPECT_EQ(to_wire(address.ip), c.wire) << c.text;
    EXPECT_EQ(to_wire(address), (ip::Endpoint{c.wire, 5353})) << c.text;
  }
}

}  // namespace
}  // namespace netstack_brastack
