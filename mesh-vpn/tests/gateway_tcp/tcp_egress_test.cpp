// The shared gateway's TCP egress: the capacity arithmetic, the connection race, and whole
// flows from the kernel's TCP in a device namespace through a real user-space stack to a
// TCP echo and dnsmasq in the test home network.

#include "userspace_gateway/tcp_egress.hpp"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/scripted_tcp_resolver.hpp"
#include "home_lan/tcp_echo.hpp"
#include "tcp_fixtures.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::tcp_egress_tests {

// Checks the egress from both ends: what a client on the device gets back, and how many
// connections the home's echo saw open and close. The tables and the direct calls at the top need
// no stack. Most of the flow tests build a world with TCP_WORLD_START, let one TcpRig adopt its
// TUN inside a coroutine, and run the blocking client sockets through in_device while the
// runtime's thread carries the packets. The echo's counters outlive the rig, so totals can be
// checked after the runtime has returned. The last test has no TUN: it plays the device with
// crafted segments on a virtual clock.
constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

TEST(GatewayTcpCapacity, CeilingFollowsMemory) {
  struct Case {
    PhysicalMemory memory;
    std::size_t ceiling;  // 0: refused with `error`
    const char* error;
  };
  // The accepted ceilings are a quarter of the memory divided by one flow's reservation, rounded
  // down and capped at 50,000: 16 GiB gives 4,294,967,296 / 1,411,160 = 3043, and 1 GiB gives 190.
  // Four reservations are therefore the least memory that works, and one byte less is refused. The
  // page count matters only when the total is 0; a negative page size, or a product such as 2^80
  // that no 64-bit number holds, counts as unknown memory.
  const Case cases[] = {
      {{.total_bytes = 16 * GIB}, 3043, ""},
      {{.total_bytes = GIB}, 190, ""},
      {{.total_bytes = 0, .pages = 262'144, .page_size = 4096}, 190, ""},  // the page count stands in
      {{.total_bytes = 1024 * 1024 * GIB}, 50'000, ""},
      {{.total_bytes = 4 * 1'411'160}, 1, ""},
      {{.total_bytes = 4 * 1'411'160 - 1}, 0,
       "detected memory 5644639 bytes cannot cover a userspace TCP socket reservation of 1411160 bytes within its "
       "memory budget"},
      {{.total_bytes = 0, .pages = 0, .page_size = 4096}, 0, "cannot determine available memory for userspace forwarding"},
      {{.total_bytes = 0, .pages = 1, .page_size = -1}, 0, "cannot determine available memory for userspace forwarding"},
      {{.total_bytes = 0, .pages = std::int64_t{1} << 40, .page_size = std::int64_t{1} << 40}, 0,
       "cannot determine available memory for userspace forwarding"},
  };
  for (const auto& c : cases) {
    const auto capacity = tcp_connection_capacity(c.memory);
    // A ceiling of 0 marks a refusal, so the error text is compared and the checks on the value,
    // which does not exist then, are skipped.
    if (c.ceiling == 0) {
      ASSERT_FALSE(capacity) << c.error;
      EXPECT_EQ(capacity.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(capacity) << capacity.error().text();
    EXPECT_EQ(capacity->ceiling, c.ceiling);
    // The one accepted case without a total has 262,144 pages of 4096 bytes, which is exactly 1
    // GiB, so GIB is what must be reported for it.
    EXPECT_EQ(capacity->memory_bytes, c.memory.total_bytes ? c.memory.total_bytes : GIB);
  }
  EXPECT_EQ(tcp_flow_reservation_bytes().value(), 1'411'160u);
  EXPECT_TRUE(tcp_connection_capacity().has_value());  // this machine's own memory
}

TEST(GatewayTcpCapacity, LimitGrowsByHalfUpToTheCeiling) {
  struct Case {
    std::size_t limit, ceiling, grown;
  };
  // Each step adds half the limit but at least 64, then stops at the ceiling: 256 + 128 = 384, 10
  // + 64 = 74, and 2916 + 1458 = 4374 is cut to 3043. A limit already at its ceiling stays there.
  // In the last case the sum would wrap around std::size_t, and the result must be the ceiling and
  // not a small number.
  const Case cases[] = {
      {256, 3043, 384}, {384, 3043, 576}, {576, 3043, 864}, {864, 3043, 1296}, {2916, 3043, 3043},
      {256, 300, 300},  {300, 300, 300},  {10, 1000, 74},   {190, 190, 190},
      {std::numeric_limits<std::size_t>::max() - 1, std::numeric_limits<std::size_t>::max(),
       std::numeric_limits<std::size_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(grown_tcp_limit(c.limit, c.ceiling), c.grown) << c.limit << "/" << c.ceiling;
}

// Only port 53 on the gateway's own resolver addresses, IPv4 or IPv6, is replaced by the
// upstreams, in their configured order. Another port on those addresses, or port 53 on a real
// server, comes back unchanged as the single destination.
TEST(GatewayTcpEgress, DestinationsOfTheVirtualResolverAreTheUpstreams) {
  const std::vector<IpAddr> servers = {IpAddr::v4(192, 168, 1, 1), IpAddr::v4(1, 1, 1, 1)};
  const IpAddr resolver_v6 = IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1});
  const std::vector<SocketAddr> upstreams = {{servers[0], 53}, {servers[1], 53}};
  EXPECT_EQ(tcp_egress_destinations({IpAddr::v4(10, 77, 0, 1), 53}, servers), upstreams);
  EXPECT_EQ(tcp_egress_destinations({resolver_v6, 53}, servers), upstreams);
  for (const SocketAddr plain : {SocketAddr{IpAddr::v4(10, 77, 0, 1), 80}, SocketAddr{resolver_v6, 5353},
                                 SocketAddr{IpAddr::v4(192, 168, 1, 1), 53}}) {
    EXPECT_EQ(tcp_egress_destinations(plain, servers), std::vector<SocketAddr>{plain});
  }
}

TEST(GatewayTcpEgress, TheRaceTakesTheFirstConnectionOrTheLastFailure) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const int listening = home_lan::listen_tcp({IpAddr::v4(127, 0, 0, 1), 0});
  ASSERT_GE(listening, 0);
  // The listener was bound to port 0, so the kernel chose the port and getsockname is how the test
  // learns it.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length);
  const SocketAddr open{IpAddr::v4(127, 0, 0, 1), ntohs(bound.sin_port)};
  // Nothing in the test's network listens on port 1, so loopback answers a connect there at once
  // with ECONNREFUSED.
  const SocketAddr refused{IpAddr::v4(127, 0, 0, 1), 1};
  test_support::run_current_thread([&]() -> rt::Task<void> {
    std::vector<SocketAddr> nothing;
    auto none = co_await connect_tcp_destinations(std::move(nothing));
    // gtest's own ASSERT macros leave with a plain return, which does not compile in a coroutine,
    // hence the CO_ASSERT forms inside each of these lambdas.
    CO_ASSERT_TRUE(!none.has_value());
    EXPECT_EQ(none.error(), "no TCP egress destinations available");
    std::vector<SocketAddr> both_refused(2, refused);
    auto all_refused = co_await connect_tcp_destinations(std::move(both_refused));
    CO_ASSERT_TRUE(!all_refused.has_value());
    EXPECT_EQ(all_refused.error(), std::error_code(ECONNREFUSED, std::system_category()).message());
    std::vector<SocketAddr> mixed(3, refused);
    // The open address sits between two refused ones, so a refusal before or after it must not end
    // the race.
    mixed[1] = open;
    auto connected = co_await connect_tcp_destinations(std::move(mixed));
    CO_ASSERT_TRUE(connected.has_value());
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    // The peer's port shows that the socket handed back is the one connected to the listener, not
    // merely some valid descriptor.
    EXPECT_EQ(::getpeername(connected->fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length), 0);
    EXPECT_EQ(ntohs(peer.sin_port), open.port);
  });
  ::close(listening);
}

TEST(GatewayTcpEgress, FlowsReachTheHomeEchoByteExactInBothFamilies) {
  TCP_WORLD_START(world);
  const SocketAddr echo_v4 = world.echo_v4->address();
  const SocketAddr echo_v6 = world.echo_v6->address();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    std::vector<IpAddr> servers(1, world.lan->lan_ipv4());
    const bool started = co_await rig.start(world.tun, std::move(servers));
    CO_ASSERT_TRUE(started);
    // One large flow per family, then 64 at once.
    std::vector<SocketAddr> echoes(2, echo_v4);
    echoes[1] = echo_v6;
    for (const SocketAddr to : echoes) {
      // A different seed for each flow gives each its own bytes, so data that strayed from one
      // flow into another would fail the comparison.
      const auto bytes = pattern(8 << 20, to.ip.is_v4() ? 1 : 2);
      auto large_flow = [to, bytes] { return kernel_exchange(kernel_connect(to), bytes); };
      // The exchange blocks, and the packets it waits for are moved by tasks on the runtime's
      // thread. Run directly in the coroutine it would stop those tasks and wait for itself until
      // the socket's timeout.
      auto exchange = co_await in_device(*world.device, std::move(large_flow));
      EXPECT_TRUE(exchange.connected);
      // kernel_exchange sets this for any failed receive, so a flow that stalled past its 30
      // second socket timeout shows up here as well as a true reset.
      EXPECT_FALSE(exchange.reset);
      EXPECT_TRUE(exchange.received == bytes) << exchange.received.size() << " of " << bytes.size() << " bytes";
    }
    auto many_flows = [echo_v4] {
      std::vector<std::thread> clients;
      std::atomic<int> exact{0};
      for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&, i] {
          const auto bytes = pattern(256 << 10, 100 + static_cast<std::uint64_t>(i));
          if (kernel_exchange(kernel_connect(echo_v4), bytes).received == bytes) exact.fetch_add(1);
        });
      }
      for (auto& client : clients) client.join();
      return exact.load();
    };
    auto many = co_await in_device(*world.device, std::move(many_flows));
    EXPECT_EQ(many, 64);
  });
  // Every host connection the egress opened has ended.
  EXPECT_TRUE(world.echo_v4->wait_all_closed(10s));
  // One large flow and the 64 concurrent ones went to the IPv4 echo, only the large one to the
  // IPv6 echo. A higher count would mean that a flow had opened more than one host connection.
  EXPECT_EQ(world.echo_v4->accepted(), 65u);
  EXPECT_EQ(world.echo_v6->accepted(), 1u);
}

TEST(GatewayTcpEgress, RefusedDestinationsAndDevicesWithoutALeaseGetNoConnection) {
  TCP_WORLD_START(world, {"10.77.0.3/24"});
  const SocketAddr echo = world.echo_v4->address();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    std::vector<IpAddr> servers(1, world.lan->lan_ipv4());
    const bool started = co_await rig.start(world.tun, std::move(servers));
    CO_ASSERT_TRUE(started);
    const auto bytes = pattern(1000, 3);
    // The gateway's own range other than the resolver's port 53 is never a destination.
    auto to_own_range = [bytes] {
      return kernel_exchange(kernel_connect({IpAddr::v4(10, 77, 0, 1), 80}), bytes);
    };
    auto own = co_await in_device(*world.device, std::move(to_own_range));
    // Reset, or ended at once when the stream goes before the stack's handshake is over.
    EXPECT_TRUE(own.received.empty());
    // 10.77.0.3 holds no lease.
    auto from_stranger = [echo, bytes] {
      // If the connect itself fails, kernel_exchange gets -1 and returns an empty result, so the
      // check on received holds whether the flow is refused during the handshake or after it.
      return kernel_exchange(kernel_connect(echo, IpAddr::v4(10, 77, 0, 3)), bytes);
    };
    auto stranger = co_await in_device(*world.device, std::move(from_stranger));
    EXPECT_TRUE(stranger.received.empty());
    // The device itself still gets through.
    auto from_device = [echo, bytes] { return kernel_exchange(kernel_connect(echo), bytes); };
    auto device = co_await in_device(*world.device, std::move(from_device));
    EXPECT_EQ(device.received, bytes);
  });
  // The single connection is the admitted device's own. It shows that the stranger's flow was
  // stopped before a host socket reached the echo, not just that its answer was lost.
  EXPECT_EQ(world.echo_v4->accepted(), 1u);
}

// The unreachable server stands first in the list, so an answer within the client's timeout proves
// that the egress does not wait for one upstream to fail before it tries the next.
TEST(GatewayTcpEgress, DnsOverTcpToTheVirtualResolverReachesTheFirstUpstreamToAnswer) {
  TCP_WORLD_START(world);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    // 192.168.77.9 has no host behind it: dnsmasq answers long before it gives up.
    std::vector<IpAddr> servers(2, IpAddr::v4(192, 168, 77, 9));
    servers[1] = world.lan->lan_ipv4();
    const bool started = co_await rig.start(world.tun, std::move(servers));
    CO_ASSERT_TRUE(started);
    const auto query = home_lan::wire_query(0x4242, "nas.home.arpa", 1);
    const auto framed = home_lan::framed(query);
    auto dns_query = [framed] {
      const int fd = kernel_connect({IpAddr::v4(10, 77, 0, 1), 53});
      return kernel_exchange(fd, framed);
    };
    auto answer = co_await in_device(*world.device, std::move(dns_query));
    // DNS over TCP puts a two-byte length before each message, and a DNS header is 12 bytes, so 14
    // bytes are the least that can be parsed. The same prefix is why the header is read from
    // offset 2.
    CO_ASSERT_TRUE(answer.received.size() >= 14u);
    home_lan::WireHeader header;
    CO_ASSERT_TRUE(home_lan::read_wire_header(std::span(answer.received).subspan(2), header));
    EXPECT_EQ(header.id, 0x4242);
    EXPECT_EQ(header.ancount, 1);
  });
}

TEST(GatewayTcpEgress, ARevokedLeaseEndsItsFlowWithinAboutASecondAndNoOtherLeasesFlow) {
  TCP_WORLD_START(world, {"10.77.0.3/24"});
  const SocketAddr echo = world.echo_v4->address();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    std::vector<IpAddr> servers(1, world.lan->lan_ipv4());
    const bool started = co_await rig.start(world.tun, std::move(servers));
    CO_ASSERT_TRUE(started);
    auto other_lease = admission::fixtures::classic_lease(admission::fixtures::identity(2), 3, 1,
                                                          rig.admission->now_milliseconds());
    co_await admission::fixtures::admit(*rig.admission, other_lease);
    // Transfers that only a revocation ends, one per device.
    auto endless = [echo] { return kernel_stream_until_closed(kernel_connect(echo)); };
    // Both transfers are spawned and not awaited, as neither returns before its lease is revoked
    // and they have to run side by side.
    auto transfer = rt::spawn(in_device(*world.device, std::move(endless)));
    auto other_endless = [echo] { return kernel_stream_until_closed(kernel_connect(echo, IpAddr::v4(10, 77, 0, 3))); };
    auto other = rt::spawn(in_device(*world.device, std::move(other_endless)));
    for (int i = 0; i < 1000 && world.echo_v4->accepted() < 2; ++i) co_await rt::sleep(10ms);
    CO_ASSERT_EQ(world.echo_v4->accepted(), 2u);
    // Gives the echo time to send something back, so that the later check for received bytes shows
    // a flow cut in mid-transfer and not one that never got going.
    co_await rt::sleep(200ms);
    rig.lease->revoke();
    auto ended = co_await rt::timeout(20s, std::move(transfer));
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_GT((*ended)->received.size(), 0u);
    for (int i = 0; i < 1000 && world.echo_v4->closed() < 1; ++i) co_await rt::sleep(10ms);
    // The other device's flow goes on.
    co_await rt::sleep(1500ms);
    // Still exactly one closed connection after a further 1.5 seconds: the revocation reached its
    // own device's flow and left the other alone.
    EXPECT_EQ(world.echo_v4->closed(), 1u);
    // The second client sends until its connection ends, so its lease has to be revoked too or its
    // thread would never finish.
    other_lease->revoke();
    auto other_ended = co_await rt::timeout(20s, std::move(other));
    CO_ASSERT_TRUE(other_ended.has_value());
  });
  EXPECT_TRUE(world.echo_v4->wait_all_closed(10s));
}

TEST(GatewayTcpEgress, TheLimitGrowsUnderDemandAndAtTheCeilingNoConnectionIsAcceptedUntilOneEnds) {
  TCP_WORLD_START(world);
  ::close(world.tun);  // each case opens the device anew
  const SocketAddr echo = world.echo_v4->address();
  struct Case {
    std::size_t ceiling;
    std::vector<std::string> lines;
  };
  // The starting limit is 256 or the ceiling, whichever is less. With a ceiling of 2 there is no
  // room to grow, so no increase is expected; with 300 one step takes 256 to 300, as 256 + 128 =
  // 384 is over the ceiling.
  const Case cases[] = {
      {2,
       {"userspace gateway TCP capacity ready initial=2 ceiling=2",
        "TCP connection capacity reached; applying backpressure capacity=2"}},
      {300,
       {"userspace gateway TCP capacity ready initial=256 ceiling=300",
        "userspace gateway TCP capacity increased limit=300 ceiling=300",
        "TCP connection capacity reached; applying backpressure capacity=300"}},
  };
  for (const auto& c : cases) {
    const int tun = world.device->open_device();
    ASSERT_GE(tun, 0);
    // The echo counts over the whole test, so each pass measures from its own start. The first
    // pass adds three connections, two held and one extra, and the second begins from there.
    const std::size_t accepted_before = world.echo_v4->accepted();
    // Capturing begins before the rig starts, because the line about the initial capacity is
    // written as the egress comes up.
    test_support::CapturedLog log("mesh_vpn::userspace_gateway=info");
    test_support::run_current_thread([&]() -> rt::Task<void> {
      TcpRig rig;
      std::vector<IpAddr> servers(1, world.lan->lan_ipv4());
      TcpCapacity capacity;
      capacity.ceiling = c.ceiling;
      const bool started = co_await rig.start(tun, std::move(servers), capacity);
      CO_ASSERT_TRUE(started);
      // As many flows as the ceiling take every permit and stay open.
      const std::size_t count = c.ceiling;
      auto open_flows = [echo, count] {
        std::vector<int> fds;
        for (std::size_t i = 0; i < count; ++i) fds.push_back(kernel_connect(echo));
        return fds;
      };
      std::vector<int> held = co_await in_device(*world.device, std::move(open_flows));
      // A failed connect leaves -1 in the list. With even one missing, the ceiling would not be
      // reached and the extra flow would pass straight through.
      CO_ASSERT_TRUE(std::count(held.begin(), held.end(), -1) == 0);
      for (int i = 0; i < 2000 && world.echo_v4->accepted() < accepted_before + count; ++i) co_await rt::sleep(10ms);
      CO_ASSERT_EQ(world.echo_v4->accepted(), accepted_before + count);
      // One more connects to the stack but reaches the echo only once the first has ended.
      const auto bytes = pattern(1000, 5);
      auto one_more = [echo, bytes] { return kernel_exchange(kernel_connect(echo), bytes); };
      // Spawned, because this exchange cannot finish until a held connection is closed further
      // down; awaiting it here would keep the test from ever getting there.
      auto extra = rt::spawn(in_device(*world.device, std::move(one_more)));
      co_await rt::sleep(500ms);
      EXPECT_EQ(world.echo_v4->accepted(), accepted_before + count);
      ::close(held.front());
      auto done = co_await rt::timeout(20s, std::move(extra));
      // The remaining descriptors are closed before the result is checked, since a failed
      // CO_ASSERT leaves the coroutine and would skip their closing.
      for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
      CO_ASSERT_TRUE(done.has_value());
      EXPECT_EQ((*done)->received, bytes);
    });
    const auto lines = log.lines();
    for (const auto& expected : c.lines) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.find(expected) != line.npos; }))
          << expected;
    }
  }
  EXPECT_TRUE(world.echo_v4->wait_all_closed(10s));
}

TEST(GatewayTcpEgress, ADestinationThatDropsSynsIsGivenUpAfter15SecondsAndTheDeviceReset) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // A listener whose accept queue is full: the kernel drops every further SYN.
  ASSERT_TRUE(test_support::run_command("ip addr replace 192.0.2.1/32 dev lo"));
  const int listening = home_lan::listen_tcp({IpAddr::v4(192, 0, 2, 1), 0});
  ASSERT_GE(listening, 0);
  ::listen(listening, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length);
  const SocketAddr silent{IpAddr::v4(192, 0, 2, 1), ntohs(bound.sin_port)};
  std::vector<int> fillers;
  // Linux lets one connection more than the backlog into the accept queue, so with a backlog of 0
  // the first filler is enough to fill it. Nothing accepts from this listener, so the queue stays
  // full until the test ends.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a filler whose SYN is dropped would otherwise hold the test in connect
    // while the kernel re-sends it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto native = platform::net::to_native(silent);
    (void)::connect(fd, native.get(), native.length);
    fillers.push_back(fd);
  }
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  const SocketAddr device_port{admission::fixtures::client_ipv4(2), 45000};
  // The deadline passes on the runtime's clock and not in real time. The kernel's TCP does not
  // follow that clock, so the device's side is written by hand against the stack's sink and
  // stream, without a rig.
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    auto admission = GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                HomePasswordAccess::disabled(), rt::clock());
    auto lease = admission::fixtures::classic_lease(admission::fixtures::identity(1), 2, 0,
                                                    admission->now_milliseconds());
    co_await admission::fixtures::admit(*admission, lease);
    netstack_brastack::stack::StackBuilder builder;
    builder.enable_tcp(true);
    auto built = std::move(builder).build();
    CO_ASSERT_TRUE(built.has_value());
    rt::CancellationToken cancellation;
    auto runner = rt::spawn(std::move(*built->runner));
    TcpCapacity capacity;
    capacity.ceiling = 4;
    TcpEgressOptions options{
        .dns_servers = std::make_shared<const std::vector<IpAddr>>(1, IpAddr::v4(192, 0, 2, 53)),
        .capacity = capacity,
        .admission = admission,
        .cancellation = cancellation,
    };
    auto egress = rt::spawn(forward_tcp(std::move(*built->listener), std::move(options)));
    auto& stack = built->stack;
    // The device's handshake, by hand.
    auto syn = tcp_packet(device_port, silent, 1000, 0, 0x02);
    auto sent = co_await stack.sink().send(std::move(syn));
    CO_ASSERT_TRUE(sent.has_value());
    auto syn_ack = co_await stack.stream().next();
    CO_ASSERT_TRUE(syn_ack.has_value() && syn_ack->size() >= 40);
    // Byte 33 holds the TCP flags, 13 bytes into the segment after a 20-byte IP header; 0x12 is
    // SYN and ACK together. The four bytes from 24 are the stack's sequence number, most
    // significant first.
    CO_ASSERT_EQ((*syn_ack)[33] & 0x12, 0x12);
    const std::uint32_t server_seq = static_cast<std::uint32_t>((*syn_ack)[24] << 24 | (*syn_ack)[25] << 16 |
                                                                (*syn_ack)[26] << 8 | (*syn_ack)[27]);
    // Taken before the final ACK is sent. The egress can only get the connection after that ACK,
    // so its wait cannot begin earlier than this and the lower bound below holds.
    const platform::Instant start = rt::now();
    // A SYN uses up one sequence number on each side, hence 1001 after 1000 and server_seq + 1.
    auto ack = tcp_packet(device_port, silent, 1001, server_seq + 1, 0x10);
    sent = co_await stack.sink().send(std::move(ack));
    CO_ASSERT_TRUE(sent.has_value());
    // Nothing but the reset comes back, after the deadline.
    std::optional<std::vector<std::uint8_t>> reset;
    // Packets without the RST flag (0x04) are passed over, up to 64 in all. Each wait allows 60
    // seconds, well beyond the 15 second deadline, so a timeout here means that no reset came.
    for (int i = 0; i < 64 && !reset; ++i) {
      auto next = stack.stream().next();
      auto packet = co_await rt::timeout(std::chrono::seconds(60), std::move(next));
      // The outer value is missing when the wait timed out, the inner one when the stack's stream
      // has ended.
      CO_ASSERT_TRUE(packet.has_value() && packet->has_value());
      if ((**packet)[33] & 0x04) reset = std::move(**packet);
    }
    CO_ASSERT_TRUE(reset.has_value());
    const auto waited = rt::now() - start;
    EXPECT_GE(waited, TCP_EGRESS_CONNECT_DEADLINE);
    EXPECT_LT(waited, TCP_EGRESS_CONNECT_DEADLINE + std::chrono::seconds(1));
    cancellation.cancel();
    egress.abort();
    runner.abort();
  });
  for (const int fd : fillers) ::close(fd);
  ::close(listening);
  (void)test_support::run_command("ip addr del 192.0.2.1/32 dev lo");
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // The device's address and port in the line tie the timeout to this flow, and the line is
    // written at debug level, which is why the capture above asks for debug.
    return line.find("DEBUG mesh_vpn::userspace_gateway TCP egress timed out source=10.77.0.2:45000") != line.npos;
  }));
}

}  // namespace mesh_vpn::userspace_gateway::tcp_egress_tests
