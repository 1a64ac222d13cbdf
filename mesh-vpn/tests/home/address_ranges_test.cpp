// Address sets, the reserved ranges and the per-lease route index.

#include <gtest/gtest.h>

#include "home_fixtures.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "mesh_vpn/home/route_index.hpp"

namespace mesh_vpn::home {
namespace {

using testing::cidr;
using testing::cidrs;
using testing::ip;

TEST(AddressRangesTest, MergesSharedAddressesAndKeepsTouchingSpansApart) {
  // The /24 lies inside the /16, so the two collapse into one span equal to the wider network,
  // whichever comes first in the list.
  const auto merged = AddressRanges::from_networks(cidrs({"10.0.0.0/24", "10.0.0.0/16"}));
  ASSERT_EQ(merged.spans().size(), 1u);
  EXPECT_EQ(merged.spans()[0], AddressSpan::network(cidr("10.0.0.0/16")));
  const auto touching = AddressRanges::from_networks(cidrs({"10.0.0.128/25", "10.0.0.0/25"}));
  EXPECT_EQ(touching.spans().size(), 2u);
  EXPECT_TRUE(touching.contains(ip("10.0.0.127")));
  EXPECT_TRUE(touching.contains(ip("10.0.0.128")));
  EXPECT_FALSE(touching.contains(ip("10.0.1.0")));
  // A default-constructed set holds no spans, so even the network covering all of IPv4 doesn't
  // intersect it.
  const AddressRanges empty;
  EXPECT_FALSE(empty.contains(ip("10.0.0.1")));
  EXPECT_FALSE(empty.intersects_network(cidr("0.0.0.0/0")));
}

TEST(AddressRangesTest, IntersectsNetworksOfItsOwnFamilyOnly) {
  const auto home = AddressRanges::from_networks(cidrs({"192.168.1.0/24"}));
  // Intersection has to hold both ways round: the /16 encloses the home network, while the /25 is
  // enclosed by it.
  EXPECT_TRUE(home.intersects_network(cidr("192.168.0.0/16")));
  EXPECT_TRUE(home.intersects_network(cidr("192.168.1.128/25")));
  EXPECT_FALSE(home.intersects_network(cidr("192.168.2.0/24")));
  EXPECT_FALSE(home.intersects_network(cidr("::/0")));
  EXPECT_FALSE(home.contains(ip("::ffff:192.168.1.1")));
}

TEST(AddressRangesTest, NetworksOverlap) {
  const std::pair<std::vector<platform::net::IpNet>, bool> cases[] = {
      {cidrs({"10.0.0.0/8", "10.1.0.0/16"}), true},
      {cidrs({"10.0.0.0/24", "10.0.1.0/24"}), false},
      {cidrs({"10.0.0.0/24", "10.0.0.0/24"}), true},
      {cidrs({"10.0.0.0/8", "fd00::/8"}), false},
      {cidrs({"10.0.0.0/8"}), false},
      {cidrs({"1.0.0.0/8", "9.0.0.0/8", "1.2.3.4/32"}), true},
  };
  for (const auto& [networks, overlap] : cases) EXPECT_EQ(address_ranges::networks_overlap(networks), overlap);
}

TEST(ReservedRanges, CoverTheSpecialAndTheVpnAddresses) {
  for (const char* reserved : {"0.0.0.0", "127.0.0.1", "169.254.10.1", "224.0.0.251", "255.255.255.255", "10.77.0.1",
                               "10.77.0.255", "::", "::1", "fe80::1", "ff02::fb", "fd3a:51c8:92b4::1"}) {
    EXPECT_TRUE(policy::home_address_is_reserved(ip(reserved))) << reserved;
  }
  for (const char* open : {"10.77.1.1", "192.168.1.1", "::2", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(policy::home_address_is_reserved(ip(open))) << open;
  }
}

TEST(ReservedRanges, CurrentNetworksMustBeCanonicalBoundedAndAtMost64) {
  std::vector<platform::net::IpNet> many;
  for (int i = 0; i < 65; ++i)
    many.push_back(
        platform::net::IpNet(platform::net::IpAddr::v4(10, 0, static_cast<std::uint8_t>(i), 0), 24));
  EXPECT_EQ(to_string(policy::current_network_ranges(many).error()),
            "VPN protocol error: current networks exceed the route limit");
  // Dropping one of the 65 distinct /24 networks leaves 64, the largest count accepted.
  many.pop_back();
  EXPECT_TRUE(policy::current_network_ranges(many));
  for (const char* refused : {"0.0.0.0/0", "::/0", "10.1.2.3/8"}) {
    EXPECT_EQ(to_string(policy::current_network_ranges(cidrs({refused})).error()),
              "VPN protocol error: current networks contain a noncanonical or default route");
  }
  EXPECT_TRUE(policy::current_network_ranges(cidrs({"192.168.1.0/24", "192.168.2.7/32"})));
  EXPECT_TRUE(policy::current_network_ranges({}));
}

TEST(HomeRouteIndexTest, CachesTheFirstListAndAnswersOthersCorrectly) {
  const SharedNetworks a = share_networks(cidrs({"192.168.1.0/24"}));
  const SharedNetworks b = share_networks(cidrs({"10.0.0.0/8"}));
  const HomeRouteIndex index;
  EXPECT_TRUE(index.contains(a, ip("192.168.1.9")));
  // The index has already served list a, so this answer must come from b's own networks; asking
  // for a again afterwards checks that b's lookups did not disturb it.
  EXPECT_TRUE(index.contains(b, ip("10.2.3.4")));
  EXPECT_FALSE(index.contains(b, ip("192.168.1.9")));
  EXPECT_TRUE(index.contains(a, ip("192.168.1.9")));
  // Lookups work on a const index yet leave it built, and a copy carries that state along, whereas
  // an index that has answered nothing is still unbuilt.
  const HomeRouteIndex copy = index;
  EXPECT_TRUE(copy.is_built());
  EXPECT_FALSE(HomeRouteIndex(HomeRouteIndex{}).is_built());
}

}  // namespace
}  // namespace mesh_vpn::home
