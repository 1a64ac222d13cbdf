// The shared gateway's UDP egress end to end: a device's datagrams enter a real user-space
// stack, the dispatcher forwards them from host sockets to the test home network (a scripted
// echo and dnsmasq in their own namespace), and the replies come back out of the stack as
// packets towards the device.

#include "userspace_gateway/udp_egress.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "egress_fixtures.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::udp_egress_tests {

TEST(GatewayUdpEgress, DatagramsReachTheHomeEchoAndRepliesComeFromTheirDestination) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo_v4 = home_echo(*lan, lan->lan_ipv4());
  auto echo_v6 = home_echo(*lan, lan->lan_ipv6());
  auto other_echo = home_echo(*lan, lan->lan_ipv4());
  ASSERT_TRUE(echo_v4 && echo_v6 && other_echo);
  struct Case {
    SocketAddr from;
    SocketAddr to;
    ScriptedUdpResolver* echo;
  };
  const std::vector<Case> cases = {
      {device(40000), echo_v4->address(), echo_v4.get()},
      {device(40000, true), echo_v6->address(), echo_v6.get()},
  };
  const std::vector<IpAddr> servers = {lan->lan_ipv4()};
  const std::vector<std::string> texts = {"first", "second"};
  test_support::run_current_thread([&]() -> rt::Task<void> {
    const std::size_t descriptors_before = open_descriptors();
    EgressRig rig;
    co_await rig.start(servers);
    for (const auto& c : cases) {
      // Two datagrams of one flow, then one of the same device port to another port of the
      // same host: the flow keeps one host socket, the other flow gets its own.
      for (const auto& text : texts) {
        WireBytes payload = bytes_of(text);
        co_await rig.send(c.from, c.to, std::move(payload));
        auto reply = co_await rig.receive();
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->payload, bytes_of(text));
        EXPECT_EQ(reply->source, c.to);
        EXPECT_EQ(reply->destination, c.from);
      }
      const auto senders = c.echo->senders();
      CO_ASSERT_EQ(senders.size(), 2u);
      EXPECT_EQ(senders[0], senders[1]);
      EXPECT_TRUE(senders[0].ip == lan->host_ipv4() || senders[0].ip == lan->host_ipv6());
    }
    // The same device port to a second destination opens a second host socket.
    WireBytes third = bytes_of("third");
    co_await rig.send(device(40000), other_echo->address(), std::move(third));
    auto reply = co_await rig.receive();
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->source, other_echo->address());
    EXPECT_EQ(reply->destination, device(40000));
    CO_ASSERT_EQ(other_echo->senders().size(), 1u);
    EXPECT_NE(other_echo->senders()[0], echo_v4->senders()[0]);
    rig.cancellation.cancel();
    co_await std::move(*rig.dispatcher);
    rig.dispatcher.reset();
    // Every session ends with the gateway: their host sockets close.
    for (int pass = 0; pass < 1000 && open_descriptors() > descriptors_before; ++pass) co_await rt::sleep(10ms);
    EXPECT_EQ(open_descriptors(), descriptors_before);
  });
}

TEST(GatewayUdpEgress, RefusedDestinationsAndDevicesWithoutALeaseReachNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo = home_echo(*lan, lan->lan_ipv4());
  // Listeners on the host's own loopback, which a device must never reach.
  const int loopback_v4 = home_lan::bind_udp({IpAddr::v4(127, 0, 0, 1), 0});
  const int loopback_v6 = home_lan::bind_udp({IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1}), 0});
  ASSERT_TRUE(echo && loopback_v4 >= 0 && loopback_v6 >= 0);
  auto host_v4 = std::make_unique<ScriptedUdpResolver>(loopback_v4, [](const WireBytes& d, std::size_t) {
    return std::vector<ScriptedDatagram>{{d}};
  });
  auto host_v6 = std::make_unique<ScriptedUdpResolver>(loopback_v6, [](const WireBytes& d, std::size_t) {
    return std::vector<ScriptedDatagram>{{d}};
  });
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  const std::uint16_t port_v4 = host_v4->address().port;
  const std::uint16_t port_v6 = host_v6->address().port;
  const std::vector<SocketAddr> refused = {
      {IpAddr::v4(127, 0, 0, 1), port_v4},
      {IpAddr::v4(127, 1, 2, 3), port_v4},
      {IpAddr::v4(0, 0, 0, 0), port_v4},
      {IpAddr::v4(10, 77, 0, 1), port_v4},
      {IpAddr::v4(10, 77, 0, 1), 123},
      {IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1}), port_v6},
      {IpAddr::v6_groups({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), port_v4},
      {IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 0}), port_v6},
      {IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1}), port_v6},
      {IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1}), 123},
  };
  const std::vector<IpAddr> servers = {lan->lan_ipv4()};
  test_support::run_current_thread([&]() -> rt::Task<void> {
    EgressRig rig;
    co_await rig.start(servers);
    for (const auto& to : refused) {
      const SocketAddr from = to.ip.is_v4() ? device(40001) : device(40001, true);
      WireBytes payload = bytes_of("x");
      co_await rig.send(from, to, std::move(payload));
    }
    // A device without a lease reaches nothing either, the echo included.
    const SocketAddr stranger{IpAddr::v4(10, 77, 0, 9), 40001};
    WireBytes stranger_payload = bytes_of("stranger");
    co_await rig.send(stranger, echo->address(), std::move(stranger_payload));
    // The dispatcher takes datagrams in order: once this echo is back, the others were handled.
    WireBytes last = bytes_of("last");
    co_await rig.send(device(40002), echo->address(), std::move(last));
    auto reply = co_await rig.receive();
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->payload, bytes_of("last"));
    auto nothing = co_await rig.receive(SILENCE);
    EXPECT_FALSE(nothing.has_value());
    EXPECT_EQ(echo->queries().size(), 1u);
  });
  EXPECT_TRUE(host_v4->queries().empty());
  EXPECT_TRUE(host_v6->queries().empty());
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("DEBUG mesh_vpn::userspace_gateway UDP egress destination refused destination=127.0.0.1:");
  })) << ::testing::PrintToString(lines);
}

TEST(GatewayUdpEgress, TheQueueLimitDropsOnlyTheExcessAndAFullTableGivesWayWithItsSessionIdleLongest) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto destination = silent_destination(*lan);
  ASSERT_TRUE(destination);
  const std::vector<IpAddr> servers = {lan->lan_ipv4()};
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    EgressRig rig;
    co_await rig.start(servers);
    // 70 payloads of one flow queued before the dispatcher first runs: the new session's
    // queue holds 64 of them (the first included), the rest are dropped.
    for (std::uint8_t k = 0; k < 70; ++k) {
      WireBytes payload{k};
      co_await rig.send(device(30000), destination->address, std::move(payload));
    }
    std::vector<std::uint8_t> numbers;
    while (numbers.size() < 64) {
      const auto got = co_await destination->next();
      CO_ASSERT_TRUE(got.has_value(), numbers.size());
      numbers.push_back(got->first.at(0));
    }
    for (std::uint8_t k = 0; k < 64; ++k) EXPECT_EQ(numbers[k], k);
    EXPECT_TRUE(logged(log, "DEBUG mesh_vpn::userspace_gateway UDP session queue full source=10.77.0.2:30000 "
                            "destination=" + platform::net::to_string(destination->address)));
    // 511 more flows fill the table; the 513th flow takes the place of the session idle longest
    // (the first flow's), as a NAT table's entries do, while the others still pass.
    for (std::uint16_t port = 30001; port < 30512; ++port) {
      WireBytes payload = bytes_of("fill");
      co_await rig.send(device(port), destination->address, std::move(payload));
    }
    WireBytes newest = bytes_of("newest");
    co_await rig.send(device(30512), destination->address, std::move(newest));
    WireBytes again = bytes_of("again");
    co_await rig.send(device(30511), destination->address, std::move(again));
    std::set<std::uint16_t> ports;
    bool newest_arrived = false;
    bool again_arrived = false;
    for (int k = 0; k < 513; ++k) {
      const auto got = co_await destination->next();
      CO_ASSERT_TRUE(got.has_value(), k);
      if (got->first == bytes_of("newest")) newest_arrived = true;
      if (got->first == bytes_of("again")) again_arrived = true;
      ports.insert(got->second.port);
    }
    EXPECT_TRUE(newest_arrived);
    EXPECT_TRUE(again_arrived);
    EXPECT_EQ(ports.size(), 512u);
    const auto late = co_await destination->next(SILENCE);
    EXPECT_FALSE(late.has_value());
    EXPECT_TRUE(logged(log, "WARN mesh_vpn::userspace_gateway device holds its fair share of UDP sessions; its "
                            "session idle longest that is not a live two-way exchange ends for its new one"));
  });
}

TEST(GatewayUdpEgress, ASessionLivesOnTrafficAndEndsAfterAMinuteOfSilence) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto destination = silent_destination(*lan);
  ASSERT_TRUE(destination);
  const std::vector<IpAddr> servers = {lan->lan_ipv4()};
  platform::ManualClock lease_clock;
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    EgressRig rig;
    co_await rig.start(servers, {}, &lease_clock);
    // Sends one datagram of the flow and gives the source port the destination saw.
    const auto exchange = [&]() -> rt::Task<std::uint16_t> {
      WireBytes payload = bytes_of("tick");
      co_await rig.send(device(31000), destination->address, std::move(payload));
      co_await rt::sleep(1ms);  // lets the dispatcher and the session run
      const auto got = destination->take();
      co_return got ? got->second.port : 0;
    };
    const std::uint16_t first = co_await exchange();
    CO_ASSERT_TRUE(first != 0);
    // Traffic every 59 s keeps the one host socket.
    for (int k = 0; k < 3; ++k) {
      co_await rt::sleep(59s);
      EXPECT_EQ(co_await exchange(), first);
    }
    // A minute of silence ends the session; the next datagram opens a new host socket.
    co_await rt::sleep(61s);
    const std::uint16_t next = co_await exchange();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, first);
  });
}

std::uint16_t rcode_of(const WireBytes& message) { return message.size() < 4 ? 0xffff : message[3] & 0x0f; }
std::uint16_t answers_of(const WireBytes& message) {
  home_lan::WireHeader header;
  return home_lan::read_wire_header(message, header) ? header.ancount : 0;
}
std::uint16_t id_of(const WireBytes& message) {
  return message.size() < 2 ? 0 : static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

TEST(GatewayUdpEgress, QueriesToTheVirtualResolverAreAnsweredLocallyOrUpstream) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  // A second upstream server beside dnsmasq that refuses everything and counts what it gets.
  const IpAddr refuser_address = lan->options().zone_names[1].ipv4;
  const int refuser_fd = home_socket(*lan, {refuser_address, 53});
  ASSERT_GE(refuser_fd, 0) << std::strerror(errno);
  ScriptedUdpResolver refuser(refuser_fd, [](const WireBytes& query, std::size_t) {
    return std::vector<ScriptedDatagram>{{home_lan::reply_to(query, 5)}};
  });
  const std::vector<IpAddr> servers = {lan->lan_ipv4(), refuser_address};
  const WireBytes local_answer = home_lan::reply_to(home_lan::wire_query(0x0104, "printer.local", 1), home_lan::WIRE_AA);
  // The mDNS bridge's part: printer.local is found, broken.local fails, nothing else is local.
  LocalDnsResolver local_dns = [local_answer](WireBytes query, std::uint16_t) -> rt::Task<LocalDnsResolution> {
    const std::string text(query.begin(), query.end());
    if (text.find("printer") != std::string::npos) co_return LocalDnsResolution{LocalDnsOutcome::Answer, local_answer, {}};
    if (text.find("broken") != std::string::npos) {
      co_return LocalDnsResolution{LocalDnsOutcome::Failed, {}, "local resolver worker failed: gone"};
    }
    co_return LocalDnsResolution{};
  };
  const WireBytes aaaa_with_edns =
      home_lan::DnsWriter(0x0102, home_lan::WIRE_RD).question(home_lan::wire_name("nas.home.arpa"), 28).opt(1232).bytes();
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    EgressRig rig;
    rig.ipv6_egress->store(false);
    co_await rig.start(servers, local_dns);
    const auto ask = [&](SocketAddr from, SocketAddr resolver, WireBytes query) -> rt::Task<std::optional<Datagram>> {
      co_await rig.send(from, resolver, std::move(query));
      auto reply = co_await rig.receive();
      if (reply) {
        EXPECT_EQ(reply->source, resolver);
        EXPECT_EQ(reply->destination, from);
      }
      co_return reply;
    };
    // An ordinary name: dnsmasq's answer wins the race.
    auto a_query = home_lan::wire_query(0x0101, "nas.home.arpa", 1);
    auto a = co_await ask(device(5000), VIRTUAL_RESOLVER, std::move(a_query));
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(id_of(a->payload), 0x0101);
    EXPECT_EQ(rcode_of(a->payload), 0);
    EXPECT_GE(answers_of(a->payload), 1);
    CO_ASSERT_TRUE(refuser.wait_for_queries(1, ARRIVES));
    // Without IPv6 egress an AAAA question is answered at once with no data, its OPT left out.
    auto empty_query = aaaa_with_edns;
    auto empty = co_await ask(device(5001), VIRTUAL_RESOLVER, std::move(empty_query));
    CO_ASSERT_TRUE(empty.has_value());
    WireBytes expected(aaaa_with_edns.begin(), aaaa_with_edns.end() - 11);
    expected[2] = 0x81;
    expected[3] = 0x80;
    expected[11] = 0;
    EXPECT_EQ(empty->payload, expected);
    // With IPv6 egress it goes upstream, here through the IPv6 virtual resolver.
    rig.ipv6_egress->store(true);
    auto v6_query = home_lan::wire_query(0x0103, "nas.home.arpa", 28);
    auto v6 = co_await ask(device(5002, true), VIRTUAL_RESOLVER_V6, std::move(v6_query));
    CO_ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(id_of(v6->payload), 0x0103);
    EXPECT_GE(answers_of(v6->payload), 1);
    CO_ASSERT_TRUE(refuser.wait_for_queries(2, ARRIVES));
    EXPECT_EQ(id_of(refuser.queries()[1]), 0x0103);  // the empty AAAA answer asked nobody
    // A local name found by the bridge never goes upstream.
    auto local_query = home_lan::wire_query(0x0104, "printer.local", 1);
    auto local = co_await ask(device(5003), VIRTUAL_RESOLVER, std::move(local_query));
    CO_ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->payload, local_answer);
    // A failed local lookup goes upstream even for AAAA without IPv6 egress; both servers
    // refuse it, and the refusal reaches the device.
    rig.ipv6_egress->store(false);
    auto broken_query = home_lan::wire_query(0x0105, "broken.local", 28);
    auto broken = co_await ask(device(5004), VIRTUAL_RESOLVER, std::move(broken_query));
    CO_ASSERT_TRUE(broken.has_value());
    EXPECT_EQ(id_of(broken->payload), 0x0105);
    EXPECT_EQ(rcode_of(broken->payload), 5);
    EXPECT_EQ(refuser.queries().size(), 3u);
  });
  EXPECT_TRUE(logged(log, "DEBUG mesh_vpn::userspace_gateway mDNS resolution failed; using configured DNS "
                          "error=local resolver worker failed: gone"));
}

TEST(GatewayUdpEgress, DnsTasksAreBoundedAndAnswerOnlyDevicesThatKeepTheirLease) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Upstream servers of the host's own configuration on loopback: one silent, one that answers
  // with a record after a pause.
  const IpAddr silent_address = IpAddr::v4(127, 0, 2, 1);
  const IpAddr slow_address = IpAddr::v4(127, 0, 2, 2);
  const int silent_fd = home_lan::bind_udp({silent_address, 53});
  const int slow_fd = home_lan::bind_udp({slow_address, 53});
  ASSERT_TRUE(silent_fd >= 0 && slow_fd >= 0);
  ScriptedUdpResolver silent(silent_fd, [](const WireBytes&, std::size_t) { return std::vector<ScriptedDatagram>{}; });
  ScriptedUdpResolver slow(slow_fd, [](const WireBytes& query, std::size_t) {
    WireBytes reply = home_lan::reply_to(query, home_lan::WIRE_RA);
    reply = home_lan::concat({reply, home_lan::wire_pointer(12), WireBytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}});
    reply[7] = 1;
    return std::vector<ScriptedDatagram>{{reply, 1s}};
  });
  const std::vector<IpAddr> silent_servers = {silent_address};
  const std::vector<IpAddr> slow_servers = {slow_address};
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    {
      // 33 queries at once: 32 tasks wait on the silent server, the 33rd is dropped.
      EgressRig rig;
      co_await rig.start(silent_servers);
      for (std::uint16_t id = 1; id <= 33; ++id) {
        WireBytes query = home_lan::wire_query(id, "nas.home.arpa", 1);
        co_await rig.send(device(6000), VIRTUAL_RESOLVER, std::move(query));
      }
      for (int pass = 0; pass < 5000 && silent.queries().size() < 32; ++pass) co_await rt::sleep(2ms);
      auto nothing = co_await rig.receive(SILENCE);
      EXPECT_FALSE(nothing.has_value());
      EXPECT_EQ(silent.queries().size(), 32u);
      EXPECT_TRUE(logged(log, "WARN mesh_vpn::userspace_gateway DNS query capacity reached"));
    }
    {
      EgressRig rig;
      co_await rig.start(slow_servers);
      // While the device holds its lease the answer comes back ...
      WireBytes first = home_lan::wire_query(0x0201, "nas.home.arpa", 1);
      co_await rig.send(device(6001), VIRTUAL_RESOLVER, std::move(first));
      auto answered = co_await rig.receive();
      CO_ASSERT_TRUE(answered.has_value());
      EXPECT_EQ(id_of(answered->payload), 0x0201);
      // ... but a lease that ends while the query is out gets nothing.
      WireBytes second = home_lan::wire_query(0x0202, "nas.home.arpa", 1);
      co_await rig.send(device(6001), VIRTUAL_RESOLVER, std::move(second));
      for (int pass = 0; pass < 5000 && slow.queries().size() < 2; ++pass) co_await rt::sleep(2ms);
      CO_ASSERT_EQ(slow.queries().size(), 2u);
      rig.lease->revoke();
      auto late = co_await rig.receive(2s);
      EXPECT_FALSE(late.has_value());
      for (int pass = 0; pass < 5000 && slow.sent() < 2; ++pass) co_await rt::sleep(2ms);
      EXPECT_EQ(slow.sent(), 2u);  // the answer did come, and was dropped
    }
  });
}

TEST(GatewayUdpEgress, AClosedPortEndsItsSessionAndClosesItsSocket) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  // A port just freed in the home: the home answers with port unreachable.
  SocketAddr closed_port;
  {
    const int fd = home_socket(*lan, {lan->lan_ipv4(), 0});
    ASSERT_GE(fd, 0);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    closed_port = *platform::net::from_native(*reinterpret_cast<sockaddr*>(&local));
    ::close(fd);
  }
  const std::vector<IpAddr> servers = {lan->lan_ipv4()};
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    const std::size_t descriptors_before = open_descriptors();
    EgressRig rig;
    co_await rig.start(servers);
    WireBytes payload = bytes_of("anyone?");
    co_await rig.send(device(9000), closed_port, std::move(payload));
    for (int pass = 0; pass < 5000 && log.lines().empty(); ++pass) co_await rt::sleep(2ms);
    // The session's socket is closed once it ends.
    const std::size_t rig_descriptors = descriptors_before;
    for (int pass = 0; pass < 5000 && open_descriptors() > rig_descriptors; ++pass) co_await rt::sleep(2ms);
    EXPECT_EQ(open_descriptors(), rig_descriptors);
  });
  const std::vector<std::string> expected = {
      "WARN mesh_vpn::userspace_gateway UDP egress receive failed error=Connection refused"};
  EXPECT_EQ(log.lines(), expected);
}

TEST(GatewayUdpEgress, AReplyWithNoStackToGoToIsLoggedAndTheGatewayEndsWithItsStack) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto slow_echo_fd = home_socket(*lan, {lan->lan_ipv4(), 0});
  ASSERT_GE(slow_echo_fd, 0);
  ScriptedUdpResolver slow_echo(slow_echo_fd, [](const WireBytes& datagram, std::size_t) {
    return std::vector<ScriptedDatagram>{{datagram, 200ms}};
  });
  const std::vector<IpAddr> servers = {lan->lan_ipv4()};
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=error");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    EgressRig rig;
    co_await rig.start(servers);
    WireBytes payload = bytes_of("orphan");
    co_await rig.send(device(8000), slow_echo.address(), std::move(payload));
    for (int pass = 0; pass < 5000 && slow_echo.queries().empty(); ++pass) co_await rt::sleep(2ms);
    // The device side of the stack goes while the gateway still has a reply on its way.
    auto halves = std::move(*rig.stack).split();
    rig.stack.reset();
    { auto stream = std::move(halves.second); }
    for (int pass = 0; pass < 5000 && log.lines().empty(); ++pass) co_await rt::sleep(2ms);
    // The stack's inbound side goes too: the dispatcher ends with its read half.
    { auto sink = std::move(halves.first); }
    auto ended = co_await rt::timeout(ARRIVES, std::move(*rig.dispatcher));
    rig.dispatcher.reset();
    EXPECT_TRUE(ended.has_value());
  });
  const std::vector<std::string> expected = {
      "ERROR mesh_vpn::userspace_gateway UDP response injection failed error=channel closed"};
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace mesh_vpn::userspace_gateway::udp_egress_tests
