// A Home lease's TCP end to end, with the kernel as the device: its connections enter the
// lease stack through the registry, flows carry them to a TCP echo in the test home network
// or to dnsmasq through the DNS proxy, and refused destinations see their connection reset.

#include "userspace_gateway/home_forwarder/tcp.hpp"

#include <gtest/gtest.h>

#include "device_fixtures.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/tcp_echo.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace home_forwarder::testing;
using platform::net::IpAddr;
using platform::net::SocketAddr;

TEST(HomeForwarderTcp, ConnectionsReachTheHomeByteExactInBothFamilies) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  // Port 0 lets the system choose a free port; address() then gives the one to connect to.
  auto echo_v4 = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  auto echo_v6 = home_lan::TcpEcho::start(*lan, {lan->lan_ipv6(), 0});
  ASSERT_TRUE(echo_v4 && echo_v6);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    const auto idle = home_budget::testing::idle_usage(rig.budget);
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    DevicePumps pumps;
    CO_ASSERT_TRUE(pumps.start(tun_fd, *rig.registry, RegistryRig::authorization(lease)));
    // One large flow in each family, then as many at once as a lease may hold (64).
    for (const SocketAddr& to : {echo_v4->address(), echo_v6->address()}) {
      // 4 << 20 is 4 MiB, enough that the bytes must pass in many segments.
      const auto bytes = pattern(4 << 20, to.port);
      // The exchange blocks. On this single-threaded runtime it would stall the very tasks that
      // carry its bytes, so it runs elsewhere while the test awaits it.
      auto echoed = co_await off_runtime([&] { return exchange(device->connect(to), bytes); });
      CO_ASSERT_TRUE(echoed.has_value());
      EXPECT_TRUE(*echoed == bytes);
    }
    constexpr std::size_t FLOWS = 64;
    // Each flow carries 64 << 10 bytes, 64 KiB, so the 64 flows together move as much as one large
    // flow did.
    auto all = co_await off_runtime([&] { return concurrent_exchanges(*device, echo_v4->address(), FLOWS, 64 << 10); });
    EXPECT_EQ(all, FLOWS);
    EXPECT_TRUE(echo_v4->wait_all_closed(10s));
    // 64 concurrent flows and the one large IPv4 flow make 65. The large IPv6 flow went to the
    // other echo. A higher count would mean that a device connection opened more than one host
    // connection.
    EXPECT_EQ(echo_v4->accepted(), FLOWS + 1);
    // The pumps work on the registry, so they stop before it is shut down.
    co_await pumps.stop();
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_EQ(rig.budget.usage(), idle);
  });
}

TEST(HomeForwarderTcp, AHostConnectionEndsWithinFifteenSecondsOrWithTheLeaseOrItsAuthorization) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Packets to 192.0.2.0/24 go into a TUN nobody reads: the attempt neither succeeds nor
  // fails by itself.
  const auto sink = test_support::open_tun("hfdrop0");
  if (!sink) GTEST_SKIP() << "no TUN device";
  ASSERT_TRUE(test_support::run_command("ip link set hfdrop0 up && ip addr add 192.0.2.2/24 dev hfdrop0"));
  const SocketAddr nowhere{IpAddr::v4(192, 0, 2, 1), 80};
  enum class Ending { Deadline, LeaseToken, Authorization };
  struct Case {
    Ending ending;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Ending::Deadline, "connection to 192.0.2.1:80 timed out"},
      {Ending::LeaseToken, "service state error: Home forwarder was cancelled"},
      {Ending::Authorization, "Home authorization needs to be renewed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // On the virtual clock, waiting out the full limit takes no real time and elapsed times can be
    // compared exactly.
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      auto authorization = live_authorization();
      rt::CancellationToken cancel;
      const platform::Instant start = rt::now();
      auto attempt = rt::spawn(tcp::authorized_connect(nowhere, authorization, cancel));
      // Five seconds is well inside the fifteen-second limit, so in the two cancelling cases the
      // deadline cannot be what ends the attempt.
      co_await rt::sleep(5s);
      if (c.ending == Ending::LeaseToken) cancel.cancel();
      if (c.ending == Ending::Authorization) authorization.cancel();
      auto joined = co_await std::move(attempt);
      // The outer result is that of the spawned task, the inner one that of the connection: the
      // task must finish normally and the connection must fail.
      CO_ASSERT_TRUE(joined.has_value() && !joined->has_value());
      EXPECT_EQ(to_string(joined->error()), c.text);
      // The elapsed time must match to the tick: the whole limit for the deadline, and five
      // seconds otherwise, which means a cancellation ends the attempt at once.
      EXPECT_EQ(rt::now() - start, c.ending == Ending::Deadline ? tcp::CONNECT_LIMIT : std::chrono::seconds(5));
    });
  }
  ::close(*sink);
}

TEST(HomeForwarderTcp, RefusedConnectionsAreResetWithTheirReasonLogged) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  struct Case {
    const char* name;
    home::EffectiveHomeDns dns;
    std::vector<IpAddr> virtual_dns;
    SocketAddr to;
    // Looked for as a part of the logged line, so the system's own "Connection refused" matches
    // whatever stands around it.
    const char* logged;
  };
  const std::vector<IpAddr> both = {home::policy::VIRTUAL_DNS_IPV4, home::policy::VIRTUAL_DNS_IPV6};
  const std::vector<Case> cases = {
      {"the gateway's own address", strict_dns(lan->resolver_ipv4()), both, {home::policy::VIRTUAL_DNS_IPV4, 80},
       "security validation failed: Home host access at the gateway tunnel address needs native host forwarding"},
      {"DNS of a family the session was not admitted for", strict_dns(lan->resolver_ipv4()),
       {home::policy::VIRTUAL_DNS_IPV6}, VIRTUAL_RESOLVER_V4,
       "security validation failed: Home policy does not permit virtual DNS"},
      {"a home port where nothing listens", strict_dns(lan->resolver_ipv4()), both, {lan->lan_ipv4(), 9},
       "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so a line logged for an earlier refusal cannot satisfy this one.
    test_support::CapturedLog log("mesh_vpn::userspace_gateway::home_forwarder::tcp=debug");
    // Both texts must stand in the same line. The reason alone, logged by something else, does not
    // count.
    const auto logged = [&] {
      for (const auto& line : log.lines()) {
        if (line.find("Home TCP forwarding ended") != std::string::npos && line.find(c.logged) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    test_support::run_current_thread([&]() -> rt::Task<void> {
      RegistryRig rig;
      const ForwarderLease lease = rig.lease(c.dns, c.virtual_dns);
      auto prepared = co_await rig.registry->prepare(lease);
      CO_ASSERT_TRUE(prepared.has_value());
      DevicePumps pumps;
      // The device serves every case, so each round hands the pumps a duplicate of the descriptor
      // and the original is closed after the loop.
      CO_ASSERT_TRUE(pumps.start(::dup(tun_fd), *rig.registry, RegistryRig::authorization(lease)));
      const std::vector<std::uint8_t> hello = {'h', 'i'};
      // The line is rate-limited: attempts go on until one is logged.
      for (int attempt = 0; attempt < 100 && !logged(); ++attempt) {
        auto echoed = co_await off_runtime([&] { return exchange(device->connect(c.to), hello); });
        // Reset: the connection fails, or what was accepted ends in an error with nothing back.
        EXPECT_TRUE(!echoed.has_value() || echoed->empty());
        // Checked again after the attempt so that a line just logged ends the loop without another
        // wait.
        if (!logged()) co_await rt::sleep(100ms);
      }
      co_await pumps.stop();
      auto shut = co_await rig.registry->shutdown();
      EXPECT_TRUE(shut.has_value());
    });
    // Fails the case if the loop used up its attempts without the expected line.
    EXPECT_TRUE(logged());
  }
  ::close(tun_fd);
}

TEST(HomeForwarderTcp, DnsOverTcpReachesTheHomeResolverThroughTheProxy) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  // The same exchange runs with a strict arrangement first and then with a fallback one. The
  // device must not be able to tell them apart.
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    test_support::run_current_thread([&]() -> rt::Task<void> {
      RegistryRig rig;
      const auto idle = home_budget::testing::idle_usage(rig.budget);
      const ForwarderLease lease =
          rig.lease(fallback ? fallback_dns({lan->resolver_ipv4()}) : strict_dns(lan->resolver_ipv4()));
      auto prepared = co_await rig.registry->prepare(lease);
      CO_ASSERT_TRUE(prepared.has_value());
      DevicePumps pumps;
      CO_ASSERT_TRUE(pumps.start(::dup(tun_fd), *rig.registry, RegistryRig::authorization(lease)));
      const WireBytes query = home_lan::wire_query(0x3131, "nas.home.arpa", 1);
      // DNS over TCP puts a two-byte length before each message. framed() adds it to the query,
      // and the check below skips it in the answer with subspan(2).
      auto answer = co_await off_runtime([&] { return exchange(device->connect(VIRTUAL_RESOLVER_V4), framed(query)); });
      CO_ASSERT_TRUE(answer.has_value() && answer->size() > 2);
      home_lan::WireHeader header;
      CO_ASSERT_TRUE(home_lan::read_wire_header(std::span(*answer).subspan(2), header));
      EXPECT_EQ(header.id, 0x3131);
      // The mask keeps the response bit and the four-bit response code. A good answer with flags
      // 0x8580 gives 0x8000; a name error with 0x8583 gives 0x8003 and fails.
      EXPECT_EQ(header.flags & 0x800f, 0x8000);
      EXPECT_GE(header.ancount, 1);
      // The exchange is observed: by the strict proxy itself, or under the host's fallback
      // resolvers by the passive observer.
      auto snapshot = RegistryRig::authorization(lease).dns_observation_snapshot();
      // Two levels: the snapshot could be read, and it holds an observation. It is taken while the
      // lease still runs, because shutdown cancels the authorization it is read from.
      CO_ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
      EXPECT_EQ((*snapshot)->result.response_code, std::uint16_t{0});
      co_await pumps.stop();
      auto shut = co_await rig.registry->shutdown();
      EXPECT_TRUE(shut.has_value());
      EXPECT_EQ(rig.budget.usage(), idle);
    });
  }
  ::close(tun_fd);
}

TEST(HomeForwarderTcp, RetiringALeaseMidTransferEndsItsFlowsAndNothingElse) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  auto echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(echo);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    const auto idle = home_budget::testing::idle_usage(rig.budget);
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    // Prepared but without traffic, since the pumps below serve the first lease only. It is there
    // to show what a retirement leaves alone.
    const ForwarderLease neighbour = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    auto prepared_neighbour = co_await rig.registry->prepare(neighbour);
    CO_ASSERT_TRUE(prepared.has_value() && prepared_neighbour.has_value());
    DevicePumps pumps;
    CO_ASSERT_TRUE(pumps.start(tun_fd, *rig.registry, RegistryRig::authorization(lease)));
    const int fd = co_await off_runtime([&] { return device->connect(echo->address()); });
    CO_ASSERT_TRUE(fd >= 0);
    // A transfer that never ends by itself.
    std::atomic<bool> stop_sending{false};
    std::thread sender([&] {
      const std::vector<std::uint8_t> chunk(65536, 0x5a);
      // Nobody reads the echoed bytes, so a send may block once the buffers are full. MSG_NOSIGNAL
      // turns a send on a broken connection into an error that ends the loop, instead of a signal
      // that would end the process.
      while (!stop_sending && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    // A connected device socket does not prove that the host side exists; an accept at the echo
    // does. Waiting for it, up to 10 seconds, makes sure the retirement hits a flow that is really
    // under way.
    for (int pass = 0; pass < 1000 && echo->accepted() == 0; ++pass) co_await rt::sleep(10ms);
    CO_ASSERT_EQ(echo->accepted(), 1u);
    // Called while the sender is still running and the pumps are still up, so the retirement
    // cannot count on the device going quiet first.
    auto retired = co_await rig.registry->retire(lease.lease);
    EXPECT_TRUE(retired.has_value());
    // The host connection goes with the lease; the neighbour keeps its forwarder.
    auto closed = co_await off_runtime([&] { return echo->wait_all_closed(10s); });
    EXPECT_TRUE(closed);
    EXPECT_EQ(rig.registry->size(), 1u);
    EXPECT_FALSE(RegistryRig::authorization(neighbour).is_cancelled());
    EXPECT_EQ(rig.budget.usage().stacks, 1u);
    // The flag alone cannot wake a blocked send; the shutdown of the socket that follows does.
    // With the flag set first, the thread leaves its loop either way.
    stop_sending = true;
    ::shutdown(fd, SHUT_RDWR);
    // Joined before the descriptor is closed, so the thread cannot send on a number that has been
    // closed or given to something else.
    sender.join();
    ::close(fd);
    co_await pumps.stop();
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_EQ(rig.budget.usage(), idle);
  });
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
