#include <gtest/gtest.h>

#include "../support/harness.hpp"
#include "brastack/iface/route.hpp"
#include "brastack/iface/socket_set.hpp"

namespace brastack_test {
namespace route_and_set_test {

using time::Duration;
using time::Instant;
using wire::ip::Cidr;
using wire::ip::Ipv4Address;

TEST(Routes, DefaultRoutesReplaceEachOtherAndTheTableHoldsTwo) {
  iface::Routes routes;
  auto first = routes.add_default_ipv4_route(Ipv4Address::of(0, 0, 0, 1));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto replaced = routes.add_default_ipv4_route(Ipv4Address::of(0, 0, 0, 2));
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->via_router, wire::ip::Address(Ipv4Address::of(0, 0, 0, 1)));
  ASSERT_TRUE(routes.add_default_ipv6_route(wire::ip::IPV6_LOOPBACK));
  auto full =
      routes.push(iface::Route{Cidr(Ipv4Address::of(10, 0, 0, 0), 8), Ipv4Address::of(0, 0, 0, 3), {}, {}});
  ASSERT_FALSE(full);
  EXPECT_EQ(iface::to_string(full.error()), "Route table full");
}

TEST(Routes, LongestPrefixWinsThenTheLaterRouteAndExpiredRoutesAreSkipped) {
  iface::Routes routes;
  ASSERT_TRUE(routes.push({Cidr(Ipv4Address::of(10, 0, 0, 0), 8), Ipv4Address::of(1, 1, 1, 1), {}, {}}));
  ASSERT_TRUE(routes.push({Cidr(Ipv4Address::of(10, 1, 0, 0), 8), Ipv4Address::of(2, 2, 2, 2), {}, {}}));
  EXPECT_EQ(routes.lookup(Ipv4Address::of(10, 2, 3, 4), Instant{}),
            wire::ip::Address(Ipv4Address::of(2, 2, 2, 2)));
  iface::Routes expiring;
  ASSERT_TRUE(expiring.push({Cidr(Ipv4Address::of(10, 0, 0, 0), 8), Ipv4Address::of(1, 1, 1, 1), {}, {}}));
  ASSERT_TRUE(expiring.push(
      {Cidr(Ipv4Address::of(10, 1, 0, 0), 16), Ipv4Address::of(2, 2, 2, 2), {}, Instant::from_secs(5)}));
  EXPECT_EQ(expiring.lookup(Ipv4Address::of(10, 1, 3, 4), Instant::from_secs(5)),
            wire::ip::Address(Ipv4Address::of(2, 2, 2, 2)));
  EXPECT_EQ(expiring.lookup(Ipv4Address::of(10, 1, 3, 4), Instant::from_secs(6)),
            wire::ip::Address(Ipv4Address::of(1, 1, 1, 1)));
  EXPECT_FALSE(expiring.lookup(wire::ip::IPV6_LOOPBACK, Instant{}));
}

socket::tcp::Socket small_socket() {
  return {socket::tcp::SocketBuffer(16), socket::tcp::SocketBuffer(16)};
}

TEST(SocketSet, FreedHandlesAreReused) {
  iface::SocketSet set;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(set.add(small_socket()).index, static_cast<std::size_t>(i));
  (void)set.remove(iface::SocketHandle{3});
  EXPECT_EQ(set.len(), 4u);
  EXPECT_EQ(set.add(small_socket()).index, 3u);
}

TEST(SocketSetDeathTest, InvalidHandlesAreUsageErrors) {
  iface::SocketSet set;
  const auto handle = set.add(small_socket());
  EXPECT_DEATH(set.get<socket::udp::Socket>(handle), "handle refers to a socket of a wrong type");
  (void)set.remove(handle);
  EXPECT_DEATH(set.get<socket::tcp::Socket>(handle), "handle does not refer to a valid socket");
  EXPECT_DEATH((void)set.remove(handle), "handle does not refer to a valid socket");
}

TEST(SocketMeta, ASilencedSocketWaitsOneSecond) {
  // An interface without addresses or routes has no neighbours.
  iface::InterfaceInner inner({}, test_seed());
  iface::Meta meta(2);
  const wire::ip::Address neighbor = Ipv4Address::of(10, 0, 0, 9);
  meta.neighbor_missing(Instant::from_secs(10), neighbor);
  EXPECT_FALSE(meta.egress_permitted(Instant::from_millis(10999), inner));
  const auto poll = meta.poll_at({socket::tcp::PollAt::Kind::Now, {}}, inner);
  EXPECT_EQ(poll.kind, socket::tcp::PollAt::Kind::Time);
  EXPECT_EQ(poll.at, Instant::from_secs(11));
  EXPECT_TRUE(meta.egress_permitted(Instant::from_secs(11), inner));
  // Once the neighbour is reachable the socket is active again.
  inner.set_ip_addrs({Cidr(Ipv4Address::of(10, 0, 0, 1), 24)});
  EXPECT_TRUE(meta.egress_permitted(Instant::from_secs(10), inner));
  EXPECT_EQ(meta.poll_at({socket::tcp::PollAt::Kind::Now, {}}, inner).kind, socket::tcp::PollAt::Kind::Now);
}

}  // namespace route_and_set_test
}  // namespace brastack_test
