// One device against another at the shared gateway's UDP egress: a device that holds the whole
// session table or every DNS query leaves another device served, a device at its share whose
// own sessions lie idle is served in their place, and a device's lines come at most once a
// second whether or not it holds a flow.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "egress_fixtures.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/egress_leases.hpp"
#include "userspace_gateway/host_descriptors.hpp"

namespace mesh_vpn::userspace_gateway::udp_egress_tests {
namespace {

// The other device: 10.77.0.3.
constexpr std::uint8_t OTHER = 3;
SocketAddr other_device(std::uint16_t port) { return {admission::fixtures::client_ipv4(OTHER), port}; }

// A line's kind: its level, target and message, and the device it names (fields other than
// the device's left out).
std::string line_kind(const std::string& line) {
  std::istringstream words(line);
  std::string kind;
  std::string word;
  while (words >> word) {
    if (word.find('=') != std::string::npos && !word.starts_with("device=")) continue;
    kind += word + ' ';
  }
  return kind;
}

// The other device's datagrams take every session of the table, each its own flow to `to`.
rt::Task<bool> take_the_table(EgressRig& rig, const SilentDestination& to) {
  for (std::uint16_t k = 0; k < UDP_SESSION_LIMIT; ++k) {
    WireBytes payload = bytes_of("hold");
    co_await rig.send(other_device(static_cast<std::uint16_t>(20'000 + k)), to.address, std::move(payload));
  }
  for (std::size_t k = 0; k < UDP_SESSION_LIMIT; ++k) {
    if (!co_await to.next()) co_return false;
  }
  co_return true;
}

struct LineFloodCase {
  const char* name;
  bool table_taken;  // the other device holds every session first; else the datagrams go to a refused destination
};

TEST(GatewayUdpShares, ADevicesLinesComeAtMostOnceASecondWhetherOrNotItHoldsAFlow) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto destination = silent_destination(*lan);
  ASSERT_TRUE(destination);
  const std::vector<IpAddr> servers = {lan->lan_ipv4()};
  constexpr std::size_t DATAGRAMS = 200;
  const LineFloodCase cases[] = {
      {"new flows while another device holds the whole session table", true},
      {"datagrams to a destination the gateway refuses", false},
  };
  for (const LineFloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("mesh_vpn::userspace_gateway=debug");
    std::size_t lines_before = 0;
    std::chrono::steady_clock::duration flooded{};
    test_support::run_current_thread([&]() -> rt::Task<void> {
      EgressRig rig;
      co_await rig.start(servers);
      co_await rig.admit_device(OTHER);
      if (c.table_taken) CO_ASSERT_TRUE(co_await take_the_table(rig, *destination));
      // The device, with no flow of its own, sends one datagram every 10 ms, each its own flow.
      lines_before = log.lines().size();
      const SocketAddr refused{IpAddr::v4(127, 0, 0, 1), 9};
      const auto start = std::chrono::steady_clock::now();
      for (std::uint16_t k = 0; k < DATAGRAMS; ++k) {
        WireBytes payload = bytes_of("flood");
        co_await rig.send(device(static_cast<std::uint16_t>(40'000 + k)),
                          c.table_taken ? destination->address : refused, std::move(payload));
        co_await rt::sleep(std::chrono::milliseconds(10));
      }
      flooded = std::chrono::steady_clock::now() - start;
    });
    const auto lines = log.lines();
    std::map<std::string, std::size_t> kinds;
    for (std::size_t k = lines_before; k < lines.size(); ++k) ++kinds[line_kind(lines[k])];
    // One line a second per lease, the first at once.
    const auto bound = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(flooded).count()) + 1;
    for (const auto& [kind, count] : kinds) EXPECT_LE(count, bound) << kind;
    if (!c.table_taken) EXPECT_FALSE(kinds.empty()) << "the refused destination is said";
  }
}

// A query for `name` answered by the resolver with one record.
WireBytes answered(const WireBytes& query) {
  WireBytes reply = home_lan::reply_to(query, home_lan::WIRE_RA);
  reply = home_lan::concat({reply, home_lan::wire_pointer(12), WireBytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}});
  reply[7] = 1;
  return reply;
}

std::uint16_t query_id(const WireBytes& message) {
  return message.size() < 2 ? 0 : static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

// The device's query of this ID is answered; the other device's are never.
constexpr std::uint16_t ANSWERED_ID = 0x0b0b;

struct ShareCase {
  const char* name;
  bool sessions;  // the other device holds every session, else every DNS query
};

TEST(GatewayUdpShares, ADeviceHoldingTheWholeSessionTableOrEveryDnsQueryLeavesAnotherDeviceServed) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto destination = silent_destination(*lan);
  auto echo = home_echo(*lan, lan->lan_ipv4());
  ASSERT_TRUE(destination && echo);
  // An upstream server on the host's loopback that answers only the device's query.
  const IpAddr resolver_address = IpAddr::v4(127, 0, 2, 11);
  const int resolver_fd = home_lan::bind_udp({resolver_address, 53});
  ASSERT_GE(resolver_fd, 0);
  ScriptedUdpResolver resolver(resolver_fd, [](const WireBytes& query, std::size_t) {
    if (query_id(query) != ANSWERED_ID) return std::vector<ScriptedDatagram>{};
    return std::vector<ScriptedDatagram>{{answered(query)}};
  });
  const std::vector<IpAddr> servers = {resolver_address};
  const ShareCase cases[] = {{"the whole session table", true}, {"every DNS query", false}};
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_current_thread([&]() -> rt::Task<void> {
      EgressRig rig;
      co_await rig.start(servers);
      co_await rig.admit_device(OTHER);
      if (c.sessions) {
        CO_ASSERT_TRUE(co_await take_the_table(rig, *destination));
      } else {
        const std::size_t asked_before = resolver.queries().size();
        for (std::uint16_t id = 1; id <= DNS_QUERY_LIMIT; ++id) {
          WireBytes query = home_lan::wire_query(id, "nas.home.arpa", 1);
          co_await rig.send(other_device(6000), VIRTUAL_RESOLVER, std::move(query));
        }
        for (int pass = 0; pass < 5000 && resolver.queries().size() < asked_before + DNS_QUERY_LIMIT; ++pass) {
          co_await rt::sleep(std::chrono::milliseconds(2));
        }
        CO_ASSERT_EQ(resolver.queries().size(), asked_before + DNS_QUERY_LIMIT);
      }
      // The device is served all the same.
      const SocketAddr from = device(41'000);
      if (c.sessions) {
        WireBytes payload = bytes_of("mine");
        co_await rig.send(from, echo->address(), std::move(payload));
      } else {
        WireBytes query = home_lan::wire_query(ANSWERED_ID, "nas.home.arpa", 1);
        co_await rig.send(from, VIRTUAL_RESOLVER, std::move(query));
      }
      auto reply = co_await rig.receive_towards(from);
      CO_ASSERT_TRUE(reply.has_value());
      if (c.sessions) {
        EXPECT_EQ(reply->payload, bytes_of("mine"));
      } else {
        EXPECT_EQ(query_id(reply->payload), ANSWERED_ID);
      }
    });
  }
}

// A device that opens a new UDP session for each exchange (a resolver with a fresh source port
// per query, say) holds every session it made within the idle limit. Once the other devices
// hold their share of the session table and the descriptors as well, each of its new sessions
// and lookups takes the place of its own session idle longest, as a NAT table's entries do.
TEST(GatewayUdpShares, ADeviceAtItsShareWhoseOwnSessionsLieIdleIsServedInTheirPlace) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto destination = silent_destination(*lan);
  auto echo = home_echo(*lan, lan->lan_ipv4());
  ASSERT_TRUE(destination && echo);
  const IpAddr resolver_address = IpAddr::v4(127, 0, 2, 12);
  const int resolver_fd = home_lan::bind_udp({resolver_address, 53});
  ASSERT_GE(resolver_fd, 0);
  ScriptedUdpResolver resolver(resolver_fd, [](const WireBytes& query, std::size_t) {
    return std::vector<ScriptedDatagram>{{answered(query)}};
  });
  // Three devices: a fair share of 10 sessions and 10 descriptors each.
  constexpr std::size_t SHARE = 30;
  constexpr std::size_t FAIR = SHARE / 3;
  constexpr std::uint16_t EXCHANGES = 5;
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    EgressRig rig;
    auto leases = std::make_shared<EgressLeases>(host_descriptors::DescriptorGate(SHARE),
                                                 EgressPlaces{.udp_sessions = SHARE}, rig.cancellation);
    std::vector<IpAddr> servers = {resolver_address};
    co_await rig.start(std::move(servers), LocalDnsResolver(), nullptr, leases);
    const std::vector<std::uint8_t> others = {OTHER, 4};
    for (const std::uint8_t other : others) co_await rig.admit_device(other);
    // Every device's share in sessions left idle, the device's first.
    // (Each payload made before its send: g++ 12 cannot keep a literal's temporary in a co_await.)
    for (std::uint16_t k = 0; k < FAIR; ++k) {
      WireBytes payload = bytes_of("idle");
      co_await rig.send(device(static_cast<std::uint16_t>(30'000 + k)), destination->address, std::move(payload));
    }
    for (const std::uint8_t other : others) {
      for (std::uint16_t k = 0; k < FAIR; ++k) {
        const SocketAddr from{admission::fixtures::client_ipv4(other), static_cast<std::uint16_t>(20'000 + k)};
        WireBytes payload = bytes_of("hold");
        co_await rig.send(from, destination->address, std::move(payload));
      }
    }
    for (std::size_t k = 0; k < SHARE; ++k) CO_ASSERT_TRUE(co_await destination->next());
    // Each new session and lookup of the device, from a port of its own.
    std::size_t echoed = 0;
    std::size_t answered_queries = 0;
    for (std::uint16_t k = 0; k < EXCHANGES; ++k) {
      const SocketAddr from = device(static_cast<std::uint16_t>(41'000 + k));
      WireBytes payload = bytes_of("mine");
      co_await rig.send(from, echo->address(), std::move(payload));
      auto reply = co_await rig.receive_towards(from);
      echoed += reply && reply->payload == bytes_of("mine") ? 1 : 0;
      const SocketAddr asking = device(static_cast<std::uint16_t>(42'000 + k));
      const auto id = static_cast<std::uint16_t>(0x0c00 + k);
      WireBytes query = home_lan::wire_query(id, "nas.home.arpa", 1);
      co_await rig.send(asking, VIRTUAL_RESOLVER, std::move(query));
      auto answer = co_await rig.receive_towards(asking);
      answered_queries += answer && query_id(answer->payload) == id ? 1 : 0;
    }
    EXPECT_EQ(echoed, EXCHANGES);
    EXPECT_EQ(answered_queries, EXCHANGES);
  });
  EXPECT_TRUE(logged(log, "WARN mesh_vpn::userspace_gateway device holds its fair share of UDP sessions"));
}

// A device that opens a new session for each exchange, 50 a second, many times its share of the
// session table and of the descriptors, is answered every time: each new session takes the place
// of its own session of one exchange, oldest first, while its long-lived two-way session beside
// them (one exchange a second) loses no datagram and keeps its one host socket.
TEST(GatewayUdpShares, OneExchangeSessionsBeyondTheShareAreAllAnsweredBesideALiveSessionThatLosesNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo = home_echo(*lan, lan->lan_ipv4());
  ASSERT_TRUE(echo);
  constexpr std::size_t SHARE = 20;
  constexpr std::size_t SESSIONS = 15 * SHARE;
  BurstOutcome outcome;
  test_support::run_current_thread([&]() -> rt::Task<void> {
    EgressRig rig;
    auto leases = std::make_shared<EgressLeases>(host_descriptors::DescriptorGate(SHARE),
                                                 EgressPlaces{.udp_sessions = SHARE}, rig.cancellation);
    std::vector<IpAddr> servers = {lan->lan_ipv4()};
    co_await rig.start(std::move(servers), LocalDnsResolver(), nullptr, leases);
    auto send = [&rig](SocketAddr from, SocketAddr to, WireBytes payload) {
      return rig.send(from, to, std::move(payload));
    };
    auto receive = [&rig] { return rig.receive(); };
    outcome = co_await burst_beside_a_live_session(send, receive, [](std::uint16_t port) { return device(port); },
                                                   echo->address(), SESSIONS, SHARE);
  });
  EXPECT_EQ(outcome.opened, SESSIONS);
  EXPECT_EQ(outcome.answered.size(), SESSIONS);
  EXPECT_EQ(outcome.live_answered, outcome.live_sent);
  EXPECT_EQ(live_host_ports(*echo).size(), 1u);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::udp_egress_tests
