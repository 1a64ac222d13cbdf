// The test home network itself: its real servers answer from their namespace, over UDP and
// TCP, IPv4 and IPv6, and everything is gone once the object is.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "home_lan/dns_client.hpp"
#include "home_lan/gtest.hpp"
#include "platform/net/sockaddr.hpp"
#include "test_support/private_network.hpp"

namespace home_lan {
namespace {

using namespace std::chrono_literals;

constexpr auto ANSWER_LIMIT = 10s;  // generous: only a lost answer takes this long

bool contains(const WireBytes& message, const platform::net::IpAddr& address) {
  const auto octets = address.bytes();
  return std::search(message.begin(), message.end(), octets.begin(), octets.end()) != message.end();
}

struct Answer {
  WireHeader header;
  WireBytes bytes;
};

Answer header_of(const std::optional<WireBytes>& answer) {
  Answer out;
  if (answer) {
    out.bytes = *answer;
    read_wire_header(*answer, out.header);
  }
  return out;
}

TEST(HomeLanServers, DnsmasqAnswersItsZoneOverUdpAndTcp) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan);
  const HomeName& nas = lan->options().zone_names.front();
  struct Case {
    const char* what;
    platform::net::SocketAddr resolver;
    bool tcp;
    std::uint16_t qtype;
    platform::net::IpAddr expected;
  };
  const Case cases[] = {
      {"UDP over IPv4", lan->resolver_ipv4(), false, 1, nas.ipv4},
      {"UDP over IPv6", lan->resolver_ipv6(), false, 28, nas.ipv6},
      {"TCP over IPv4", lan->resolver_ipv4(), true, 28, nas.ipv6},
      {"TCP over IPv6", lan->resolver_ipv6(), true, 1, nas.ipv4},
  };
  std::uint16_t id = 100;
  for (const auto& c : cases) {
    const WireBytes query = wire_query(++id, nas.name + ".home.arpa", c.qtype);
    const auto answer = header_of(c.tcp ? ask_tcp(c.resolver, query, ANSWER_LIMIT)
                                        : ask_udp(c.resolver, query, ANSWER_LIMIT));
    ASSERT_FALSE(answer.bytes.empty()) << c.what << "\n" << lan->server_logs();
    EXPECT_EQ(answer.header.id, id) << c.what;
    EXPECT_EQ(answer.header.flags & (WIRE_QR | WIRE_AA | 0xf), WIRE_QR | WIRE_AA) << c.what;
    EXPECT_EQ(answer.header.ancount, 1) << c.what;
    EXPECT_TRUE(contains(answer.bytes, c.expected)) << c.what;
  }
  // A name of the zone that does not exist, and a name outside the zone.
  const auto missing = header_of(ask_udp(lan->resolver_ipv4(), wire_query(7, "none.home.arpa", 1), ANSWER_LIMIT));
  EXPECT_EQ(missing.header.flags & 0xf, 3);
  const auto outside = header_of(ask_tcp(lan->resolver_ipv4(), wire_query(8, "example.com", 1), ANSWER_LIMIT));
  EXPECT_EQ(outside.header.flags & 0xf, 5);
}

TEST(HomeLanServers, AvahiAnswersLocalNames) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan);
  const HomeName& printer = lan->options().local_names.front();
  const unsigned en0 = lan->host_interface_index();
  const platform::net::IpAddr group_v4 = platform::net::IpAddr::v4(224, 0, 0, 251);
  const platform::net::IpAddr group_v6 = platform::net::IpAddr::v6_groups({0xff02, 0, 0, 0, 0, 0, 0, 0xfb});
  struct Case {
    const char* what;
    platform::net::IpAddr destination;
    std::uint16_t qtype;
    platform::net::IpAddr expected;
  };
  const Case cases[] = {
      {"A to the group", group_v4, 1, printer.ipv4},
      {"AAAA to the IPv6 group", group_v6, 28, printer.ipv6},
      {"A to the responder", lan->lan_ipv4(), 1, printer.ipv4},
      {"AAAA to the responder", lan->lan_ipv6(), 28, printer.ipv6},
  };
  std::uint16_t id = 20;
  for (const auto& c : cases) {
    const WireBytes query = wire_query(++id, "printer.local", c.qtype);
    const auto answer = header_of(ask_mdns(c.destination, en0, query, ANSWER_LIMIT));
    EXPECT_EQ(answer.header.id, id) << c.what << "\n" << lan->server_logs();
    EXPECT_GE(answer.header.ancount, 1) << c.what;
    EXPECT_TRUE(contains(answer.bytes, c.expected)) << c.what;
  }
}

TEST(HomeLanServers, SocketsInsideTheHomeAndTearDown) {
  TEST_NEEDS_PRIVATE_NETWORK();
  {
    HOME_LAN_START(lan);
    EXPECT_NE(lan->host_interface_index(), 0u);
    // A responder of the test's own, listening on the home side.
    const int responder = lan->open_home_socket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(responder, 0) << std::strerror(errno);
    const auto bound = platform::net::to_native({lan->lan_ipv4(), 5300});
    ASSERT_EQ(::bind(responder, bound.get(), bound.length), 0) << std::strerror(errno);
    const int asker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(::sendto(asker, hello, sizeof hello, 0, bound.get(), bound.length), 2);
    pollfd ready{responder, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    std::uint8_t got[8];
    EXPECT_EQ(::recvfrom(responder, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_length), 2);
    EXPECT_EQ(platform::net::from_native(*reinterpret_cast<sockaddr*>(&from))->ip, lan->host_ipv4());
    ::close(asker);
    ::close(responder);
  }
  EXPECT_EQ(::if_nametoindex("en0"), 0u) << "the link is removed with the home network";
  // And the home network can be made again at once.
  HOME_LAN_START(again);
  const auto answer = ask_udp(again->resolver_ipv4(), wire_query(9, "nas.home.arpa", 1), ANSWER_LIMIT);
  EXPECT_TRUE(answer) << again->server_logs();
}

}  // namespace
}  // namespace home_lan
