// The Home mDNS sockets on the test home network's link: pinned to the home interface, with
// the multicast interface and hop limit set, from an ephemeral port; and nothing left open
// when a step fails.

#include "userspace_gateway/home_mdns/sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "home_lan/gtest.hpp"
#include "platform/net/sockaddr.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {
namespace {

// The tests open sockets with bind_ipv4() and bind_ipv6() and then ask the kernel what it holds,
// through getsockopt, getsockname and /proc/self/fd. One test reads back the pinning, multicast
// options and local port of sockets that opened; the other makes single steps fail and checks the
// error and the number of open descriptors. A failed option read gives -1, which differs from
// every value the tests expect.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// sockaddr_storage has room for either family, so the same helper serves the IPv4 and the IPv6
// socket.
platform::net::SocketAddr local_address(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return platform::net::from_native(*reinterpret_cast<sockaddr*>(&local)).value();
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  // The iterator's own descriptor on the folder is counted too. That adds the same amount to each
  // count, so two counts can be compared, but one alone is not exact.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(HomeMdnsSockets, PinnedToTheHomeInterfaceWithHopLimit255FromAnEphemeralPort) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  const std::uint32_t index = lan->host_interface_index();
  const home_setup::ScopedIpv6Address v6{lan->host_ipv6(), 0, 0, index};
  const home_setup::HomeMdnsInterface home{v6, index, lan->host_ipv4()};
  test_support::run_current_thread([&]() -> platform::runtime::Task<void> {
    const auto v4_socket = bind_ipv4(lan->host_ipv4(), home);
    CO_ASSERT_TRUE(v4_socket, v4_socket.error().message());
    const int fd4 = v4_socket->fd();
    EXPECT_EQ(int_option(fd4, SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(index));
    EXPECT_EQ(int_option(fd4, IPPROTO_IP, IP_MULTICAST_TTL), 255);
    // Linux gives this option back as an address, not an index, so int_option() does not fit; the
    // four bytes are compared in network order.
    in_addr multicast_from{};
    socklen_t length = sizeof multicast_from;
    CO_ASSERT_EQ(::getsockopt(fd4, IPPROTO_IP, IP_MULTICAST_IF, &multicast_from, &length), 0);
    EXPECT_EQ(std::memcmp(&multicast_from, lan->host_ipv4().bytes().data(), 4), 0);
    const auto local4 = local_address(fd4);
    EXPECT_EQ(local4.ip, lan->host_ipv4());
    // Port 0 would mean that the socket was never bound. A question from a port other than 5353 is
    // a legacy one under RFC 6762, which responders answer by unicast to that port.
    EXPECT_NE(local4.port, 0);
    EXPECT_NE(local4.port, 5353);

    const auto v6_socket = bind_ipv6(v6, home);
    CO_ASSERT_TRUE(v6_socket, v6_socket.error().message());
    const int fd6 = v6_socket->fd();
    EXPECT_EQ(int_option(fd6, SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(index));
    // An IPv6-only socket takes no IPv4 traffic, which is left to the other socket.
    EXPECT_EQ(int_option(fd6, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(int_option(fd6, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(index));
    EXPECT_EQ(int_option(fd6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 255);
    const auto local6 = local_address(fd6);
    EXPECT_EQ(local6.ip, lan->host_ipv6());
    EXPECT_NE(local6.port, 0);
    EXPECT_NE(local6.port, 5353);
  });
}

TEST(HomeMdnsSockets, AFailedStepClosesTheSocketAndGivesItsError) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  const std::uint32_t index = lan->host_interface_index();
  const std::uint32_t absent = 999'999;
  const home_setup::ScopedIpv6Address v6{lan->host_ipv6(), 0, 0, index};
  struct Case {
    const char* what;
    bool ipv6;
    home_setup::HomeMdnsInterface home;
    platform::net::IpAddr v4_address;
    int error;
  };
  const Case cases[] = {
      // The kernel takes any index for the pinning; the multicast interface must then match it.
      {"IPv4 on an interface that is gone", false, {v6, absent, lan->host_ipv4()}, lan->host_ipv4(), EINVAL},
      {"IPv6 on an interface that is gone", true, {v6, absent, lan->host_ipv4()}, {}, EINVAL},
      {"IPv4 from an address the host lacks", false, {v6, index, {}}, platform::net::IpAddr::v4(10, 1, 1, 1),
       EADDRNOTAVAIL},
  };
  test_support::run_current_thread([&]() -> platform::runtime::Task<void> {
    for (const Case& c : cases) {
      // Counted anew for each case, so a descriptor left open by one does not upset the next.
      const std::size_t before = open_descriptors();
      const auto opened = c.ipv6 ? bind_ipv6(v6, c.home) : bind_ipv4(c.v4_address, c.home);
      EXPECT_FALSE(opened) << c.what;
      if (!opened) {
        EXPECT_EQ(opened.error().value(), c.error) << c.what << ": " << opened.error().message();
      }
      // The failed result is still in scope but holds no socket, so an equal count shows that the
      // descriptor opened before the failing step was closed.
      EXPECT_EQ(open_descriptors(), before) << c.what;
    }
    // The body awaits nothing, and this statement is what makes the lambda a coroutine that
    // returns a Task.
    co_return;
  });
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_mdns
