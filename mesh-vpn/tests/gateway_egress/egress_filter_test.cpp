// The destinations no device may reach through the shared gateway, at the edges of each
// refused range, in both families.

#include "userspace_gateway/egress_filter.hpp"

#include <gtest/gtest.h>

namespace mesh_vpn::userspace_gateway::egress_filter_tests {

TEST(GatewayEgressFilter, RefusesLoopbackUnspecifiedAndTheGatewayRanges) {
  const std::pair<const char*, bool> cases[] = {
      // 127.0.0.0/8
      {"127.0.0.1", true},
      {"127.0.0.0", true},
      {"127.255.255.255", true},
      {"126.255.255.255", false},
      {"128.0.0.0", false},
      // 0.0.0.0/8
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      // 10.77.0.0/24: the gateway's own addresses, its resolver included
      {"10.77.0.0", true},
      {"10.77.0.1", true},
      {"10.77.0.255", true},
      {"10.77.1.0", false},
      {"10.76.255.255", false},
      // what devices do reach
      {"192.168.77.10", false},
      {"8.8.8.8", false},
      {"255.255.255.255", false},
      // ::1 and :: alone
      {"::1", true},
      {"::", true},
      {"::2", false},
      // ::ffff:127.0.0.0/104
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.255.255.255", true},
      {"::ffff:128.0.0.0", false},
      {"::ffff:126.255.255.255", false},
      {"::ffff:192.168.77.10", false},
      // fd3a:51c8:92b4::/64
      {"fd3a:51c8:92b4::", true},
      {"fd3a:51c8:92b4::1", true},
      {"fd3a:51c8:92b4:0:ffff:ffff:ffff:ffff", true},
      {"fd3a:51c8:92b4:1::", false},
      {"fd3a:51c8:92b3:ffff:ffff:ffff:ffff:ffff", false},
      {"fd77:77::10", false},
      {"2001:db8::1", false},
  };
  for (const auto& [text, refused] : cases) {
    const auto address = platform::net::parse_ip(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(egress_destination_refused(*address), refused) << text;
  }
}

}  // namespace mesh_vpn::userspace_gateway::egress_filter_tests
