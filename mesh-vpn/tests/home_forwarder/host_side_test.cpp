// What a lease holds on the host side: no more host connections than its stack holds device
// connections, however a device's SYNs flood it; a flow whose device has ended
// its side lets go of a silent home after a bounded linger; and the devices' flows stop at
// their share of the host's descriptors, every kind of flow counted, and a device over its fair
// share gives back while another waits, while a device at its share whose own UDP sessions
// lie idle is served in their place.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "../../../tcpip-netstack/tests/support/device_peer.hpp"
#include "../../../tcpip-netstack/tests/support/run.hpp"
#include "../gateway_egress/egress_fixtures.hpp"
#include "device_fixtures.hpp"
#include "home_lan/connection_server.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/tcp_echo.hpp"
#include "home_lan/upload_sink.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/flow_driver.hpp"
#include "userspace_gateway/home_forwarder/tcp.hpp"
#include "userspace_gateway/host_descriptors.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace home_forwarder::testing;
using platform::net::IpAddr;
using platform::net::SocketAddr;

// What the home end of a socket pair reads until the flow's end of stream.
rt::Task<std::string> read_until_end(int fd) {
  std::string got;
  char buffer[4096];
  for (int pass = 0; pass < 100'000; ++pass) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) co_return got;
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    co_await rt::sleep(1ms);
  }
  co_return got + " (no end)";
}

// Which side ends its half of the flow first; the other side then sends `messages`, each
// HOST_LINGER / 2 after the one before, and then ends too, or falls silent.
enum class FirstEnd : std::uint8_t { Device, Home };

struct LingerCase {
  const char* name;
  FirstEnd first;
  int messages;
  bool closed_by_linger;
};

// `count` bytes from the home end of a socket pair.
rt::Task<std::string> read_from(int fd, std::size_t count) {
  std::string got;
  char buffer[4096];
  for (int pass = 0; pass < 100'000 && got.size() < count; ++pass) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    co_await rt::sleep(1ms);
  }
  co_return got;
}

// Whether the home's end of the host connection ends in a reset rather than an end of
// stream, after whatever it still holds.
rt::Task<bool> ends_in_reset(int fd) {
  char buffer[4096];
  for (int pass = 0; pass < 100'000; ++pass) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) co_return false;
    if (n < 0 && errno == ECONNRESET) co_return true;
    if (n < 0) co_await rt::sleep(1ms);
  }
  ADD_FAILURE() << "the home's connection never ended";
  co_return false;
}

// A TCP connection over loopback, so that the home can tell a reset from an end of stream:
// the host's end, then the home's, both non-blocking.
std::optional<std::pair<int, int>> loopback_connection() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected =
      listener >= 0 && host >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      ::connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int home = connected ? ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
  if (listener >= 0) ::close(listener);
  if (home < 0) {
    if (host >= 0) ::close(host);
    return std::nullopt;
  }
  (void)::fcntl(host, F_SETFL, ::fcntl(host, F_GETFL) | O_NONBLOCK);
  return std::pair{host, home};
}

// The stack's FIN, which the device acknowledges.
rt::Task<bool> device_takes_fin(netstack_test::DeviceConnection& device) {
  for (;;) {
    auto segment = co_await netstack_test::next_segment(*device.stream);
    if (!segment) co_return false;
    if (segment->repr.control == netstack_test::tcp::Control::Fin) {
      device.acked = segment->repr.seq_number + 1;
      co_await device.send(device.segment());
      co_return true;
    }
  }
}

TEST(HomeForwarderHostSide, OnceOneSideHasEndedTheOtherLosesTheFlowAfterALingerOfSilenceNotOfTime) {
  const LingerCase cases[] = {
      {"a home that stays silent after the device's end", FirstEnd::Device, 0, true},
      {"a home that answers once after the device's end, then falls silent", FirstEnd::Device, 1, true},
      {"a home that answers for longer than the linger, then ends", FirstEnd::Device, 4, false},
      {"a device that stays silent after the home's end", FirstEnd::Home, 0, true},
      {"a device that sends once after the home's end, then falls silent", FirstEnd::Home, 1, true},
      {"a device that sends for longer than the linger, then ends", FirstEnd::Home, 4, false},
  };
  for (const LingerCase& c : cases) {
    SCOPED_TRACE(c.name);
    netstack_test::run_virtual([&]() -> rt::Task<void> {
      auto built = netstack_test::build_stack();
      auto runner = rt::spawn(std::move(*built.runner));
      netstack_test::DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
      CO_ASSERT_TRUE(co_await device.open());
      auto accepted = co_await built.listener->accept();
      CO_ASSERT_TRUE(accepted.has_value());
      // The host connection, the home server at its other end.
      const auto connection = loopback_connection();
      CO_ASSERT_TRUE(connection.has_value());
      auto host = rt::AsyncFd::adopt(connection->first);
      CO_ASSERT_TRUE(host.has_value());
      const int home = connection->second;
      rt::CancellationToken cancel;
      const auto authorization = live_authorization();
      // The device renews its lease as it would while its flows go on.
      auto renewing = rt::spawn(keep_renewing(authorization));
      auto flow = rt::spawn(
          tcp::forward_stream(std::make_shared<netstack_brastack::tcp::TcpStream>(std::move(*accepted)),
                              std::make_shared<rt::AsyncFd>(std::move(*host)), authorization, cancel));
      if (c.first == FirstEnd::Device) {
        co_await device.send_data("request", netstack_test::tcp::Control::Fin);
        EXPECT_EQ(co_await read_until_end(home), "request");
      } else {
        ::shutdown(home, SHUT_WR);
        CO_ASSERT_TRUE(co_await device_takes_fin(device));
      }
      platform::Instant last_moved = rt::now();
      std::string carried;
      for (int i = 0; i < c.messages; ++i) {
        co_await rt::sleep(flow_driver::HOST_LINGER / 2);
        if (c.first == FirstEnd::Device) {
          CO_ASSERT_EQ(::send(home, "answer", 6, MSG_NOSIGNAL), 6);
          carried += co_await device.receive(6);
        } else {
          co_await device.send_data("upload");
          carried += co_await read_from(home, 6);
        }
        last_moved = rt::now();
      }
      if (!c.closed_by_linger) {
        if (c.first == FirstEnd::Device) {
          ::shutdown(home, SHUT_WR);
        } else {
          co_await device.send(device.segment(netstack_test::tcp::Control::Fin));
          device.next = device.next + 1;
        }
      }
      auto ended = co_await rt::timeout(10 * flow_driver::HOST_LINGER, std::move(flow));
      CO_ASSERT_TRUE(ended.has_value(), "the flow still runs");
      CO_ASSERT_TRUE(ended->has_value());
      const VpnResult<void>& result = **ended;
      if (c.closed_by_linger) {
        CO_ASSERT_TRUE(!result.has_value());
        EXPECT_EQ(to_string(result.error()), "Connection timed out");
        // Counted from the last byte that moved, or the end before it.
        const platform::Duration waited = rt::now() - last_moved;
        EXPECT_LE(waited, flow_driver::HOST_LINGER);
        EXPECT_GE(waited, flow_driver::HOST_LINGER - 1s);
        // A home silent after the device's end had the whole request: it sees its connection
        // closed. A device silent before its end never finished what it sent: the home sees a
        // reset, never an end of stream that would pass the upload off as whole.
        EXPECT_EQ(co_await ends_in_reset(home), c.first == FirstEnd::Home);
      } else {
        EXPECT_TRUE(result.has_value()) << to_string(result.error());
        EXPECT_EQ(carried,
                  c.first == FirstEnd::Device ? "answeransweransweranswer" : "uploaduploaduploadupload");
      }
      ::close(home);
      renewing.abort();
      runner.abort();
    });
  }
}

// A device's upload cut off by its application's reset reaches the home as a reset, whether
// the home had half-closed its side first or was still open, in every one of 20 runs: never
// as a clean end of stream, which would pass the cut-off upload off as whole.
TEST(HomeForwarderHostSide, AnUploadTheDeviceResetsReachesTheHomeAsAResetNeverAsAnEndOfStream) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  constexpr std::size_t UPLOAD_BYTES = 512 << 10;
  constexpr std::size_t RUNS = 20;
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    DevicePumps pumps;
    CO_ASSERT_TRUE(pumps.start(::dup(tun_fd), *rig.registry, RegistryRig::authorization(lease)));
    for (const bool half_closed : {true, false}) {
      SCOPED_TRACE(half_closed ? "the home half-closed first" : "the home still open");
      auto sink = home_lan::UploadSink::start(*lan, half_closed);
      CO_ASSERT_TRUE(sink);
      for (std::size_t run = 0; run < RUNS; ++run) {
        const bool uploaded = co_await off_runtime([&] {
          return home_lan::abort_upload(device->connect(sink->address()), UPLOAD_BYTES, half_closed, *sink);
        });
        CO_ASSERT_TRUE(uploaded, run);
        for (int pass = 0; pass < 3000 && sink->ends().size() <= run; ++pass) co_await rt::sleep(10ms);
      }
      EXPECT_EQ(sink->ends().size(), RUNS);
      EXPECT_EQ(sink->ends_not_reset(), std::vector<std::string>{});
    }
    co_await pumps.stop();
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
  });
  ::close(tun_fd);
}

// Descriptors the process holds now.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The ports the flood's SYNs come from: below the kernel's ephemeral ports (32,768 and up), so
// that the device's own connections never share one.
constexpr std::uint16_t FLOOD_PORTS = 30'000;
bool from_flood_port(std::uint16_t port) {
  return port >= 1024 && port < 1024 + FLOOD_PORTS;
}

// SYNs of a device that never answers the SYN|ACKs, each from a port of its own, `per_second`
// of them (a batch every 20 ms); each goes again a second later, as a device's TCP sends a
// SYN again, until `stop` and at least `count`.
rt::Task<std::size_t> flood_syns(RegistryRig& rig, const ForwarderLease& lease, SocketAddr to, std::size_t count,
                                 const std::atomic<bool>& stop, std::size_t per_second = 1600) {
  constexpr auto BATCH_INTERVAL = 20ms;
  const SocketAddr from = RegistryRig::device(lease, 0);
  const auto send = [&](std::size_t n) -> rt::Task<void> {
    auto packet = netstack_test::syn({from.ip, static_cast<std::uint16_t>(1024 + n % FLOOD_PORTS)}, to,
                                     static_cast<std::uint32_t>(1000 * n));
    auto sending = rig.registry->send(RegistryRig::authorization(lease), std::move(packet));
    (void)co_await std::move(sending);
  };
  const auto started = rt::now();
  std::size_t sent = 0;
  while (sent < count || !stop.load()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - started);
    const std::size_t due = static_cast<std::size_t>(elapsed.count()) * per_second / 1000 + 1;
    for (; sent < due; ++sent) {
      co_await send(sent);
      if (sent >= per_second) co_await send(sent - per_second);
    }
    co_await rt::sleep(BATCH_INTERVAL);
  }
  co_return sent;
}

// The most descriptors `count` gave while the flood went on.
rt::Task<std::size_t> most_descriptors(const std::function<std::size_t()>& count,
                                       const std::atomic<bool>& stop) {
  std::size_t most = count();
  while (!stop.load()) {
    most = std::max(most, count());
    co_await rt::sleep(2ms);
  }
  co_return most;
}

// How long a half-open connection holds its socket at least: its SYN|ACK goes six times, from a
// first time-out of 700 ms doubling up to the 10 s ceiling (30.5 s), before it is given up.
constexpr auto HALF_OPEN_HELD = 30s;

struct FloodCase {
  const char* name;
  bool nobody_answers;  // else the home server holds every connection
  bool own_stack;       // the flood comes into the fetching device's own stack, else another's
  std::size_t per_second;
};

// However a device's SYNs flood a stack, it holds no more host connections than the stack's
// sockets: the SYNs that find them all taken are answered with SYN cookies, and a connection is
// made, and goes to the home, only for the device's own TCP, whose ACK proves its cookie. Every
// fetch connects by its SYN or its first retry, whether the flood fills another device's
// stack or its own.
TEST(HomeForwarderHostSide, ASynFloodHoldsNoMoreHostConnectionsThanTheStackAndEveryFetchConnectsByItsFirstRetry) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  // Packets to 192.0.2.0/24 go into a TUN nobody reads: a home address where no one answers.
  const auto sink = test_support::open_tun("hfdrop1");
  if (!sink) GTEST_SKIP() << "no TUN device";
  ASSERT_TRUE(test_support::run_command("ip link set hfdrop1 up && ip addr add 192.0.2.2/24 dev hfdrop1"));
  auto holding = home_lan::ConnectionServer::holding(*lan);
  auto echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(holding && echo);
  // What one device's stack may hold (64), and room for the other's fetch and the runtime's own.
  constexpr std::size_t LEASE_BOUND = 64;
  constexpr std::size_t SLACK = 24;
  constexpr std::size_t SYNS = 480;
  constexpr std::size_t FETCHES = 40;
  const FloodCase cases[] = {
      {"another device's stack, a home server that keeps connections open", false, false, 1600},
      {"another device's stack, a home address where nobody answers", true, false, 1600},
      {"the fetching device's own stack, 128 SYNs a second", false, true, 128},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("mesh_vpn::userspace_gateway::home_forwarder::tcp=warn");
    const auto began = std::chrono::steady_clock::now();
    const std::size_t held_before = holding->accepted();
    test_support::run_current_thread([&]() -> rt::Task<void> {
      RegistryRig rig;
      const ForwarderLease fetching = rig.lease(strict_dns(lan->resolver_ipv4()));
      const ForwarderLease other = rig.lease(strict_dns(lan->resolver_ipv4()));
      const ForwarderLease& flooding = c.own_stack ? fetching : other;
      auto prepared = co_await rig.registry->prepare(fetching);
      auto prepared_other = co_await rig.registry->prepare(other);
      CO_ASSERT_TRUE(prepared.has_value() && prepared_other.has_value());
      DevicePumps pumps;
      // The flood's SYN|ACKs never reach the device, whose kernel would reset them.
      pumps.lost = [](const std::vector<std::uint8_t>& packet) {
        const auto segment = netstack_test::parse_tcp(packet);
        return segment && from_flood_port(segment->destination.port);
      };
      CO_ASSERT_TRUE(pumps.start(::dup(tun_fd), *rig.registry, RegistryRig::authorization(fetching)));
      // The holding server's sockets live in this process too: they are not the host's.
      const std::function<std::size_t()> host_descriptors = [&] {
        return open_descriptors() - (holding->accepted() - holding->closed());
      };
      const std::size_t baseline = host_descriptors();
      std::atomic<bool> fetched{false};
      std::atomic<bool> flood_ended{false};
      auto watching = rt::spawn(most_descriptors(host_descriptors, flood_ended));
      const SocketAddr target =
          c.nobody_answers ? SocketAddr{IpAddr::v4(192, 0, 2, 1), 80} : holding->address();
      auto renewing = rt::spawn(keep_renewing(RegistryRig::authorization(other)));
      const auto flood_began = rt::now();
      auto syns = rt::spawn(flood_syns(rig, flooding, target, SYNS, fetched, c.per_second));
      // The flood's first SYNs take every socket of the stack, and their flows a host
      // connection each; its SYNs after them are answered with cookies and take nothing.
      // (One reading decides: another may come out a descriptor short while the home server
      // accepts a connection between its two counts.)
      std::size_t flooded = host_descriptors();
      for (int wait = 0; wait < 2000 && flooded < baseline + LEASE_BOUND; ++wait) {
        co_await rt::sleep(10ms);
        flooded = host_descriptors();
      }
      CO_ASSERT_TRUE(flooded >= baseline + LEASE_BOUND);
      // The device fetches while the flood goes on, each connection by its SYN or its first
      // retry (its connect fails after that).
      std::size_t whole = 0;
      for (std::size_t i = 0; i < FETCHES; ++i) {
        const auto bytes = pattern(16 << 10, i);
        auto echoed = co_await off_runtime([&] { return exchange(device->connect(echo->address(), 1), bytes); });
        whole += echoed == bytes ? 1 : 0;
      }
      fetched = true;
      auto sent = co_await std::move(syns);
      co_await rt::sleep(200ms);
      flood_ended = true;
      auto most = co_await std::move(watching);
      CO_ASSERT_TRUE(sent.has_value() && most.has_value());
      EXPECT_EQ(whole, FETCHES);
      EXPECT_GE(*sent, SYNS);
      EXPECT_LE(*most, baseline + LEASE_BOUND + SLACK) << "baseline " << baseline << ", SYNs " << *sent;
      // The flood's connections reach the home only as sockets free: its first SYNs', one for
      // each socket a fetch leaves behind, and, on a machine so loaded that the flood outlasts
      // its half-open connections, a socket's worth again for each time they are given up. A
      // SYN answered with a cookie takes none.
      const auto waves = 1 + static_cast<std::size_t>((rt::now() - flood_began) / HALF_OPEN_HELD);
      if (!c.nobody_answers) {
        EXPECT_LE(holding->accepted() - held_before, waves * LEASE_BOUND + FETCHES);
      }
      renewing.abort();
      co_await pumps.stop();
      auto shut = co_await rig.registry->shutdown();
      EXPECT_TRUE(shut.has_value());
    });
    std::size_t bound_lines = 0;
    for (const auto& line : log.lines()) {
      bound_lines +=
          line.find("device holds as many host connections as its lease allows") != std::string::npos;
    }
    // Said at most once a second (however long a loaded machine took).
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    EXPECT_LE(bound_lines, static_cast<std::size_t>(seconds.count()) + 1);
  }
  ::close(*sink);
  ::close(tun_fd);
}

// One datagram from the device to `to` and the first one back, or nothing within `seconds` (a
// resolver of the test home network answers in milliseconds).
std::optional<WireBytes> udp_exchange(const DeviceNamespace& device, const SocketAddr& to,
                                      const WireBytes& payload, time_t seconds = 1) {
  return device.run([&]() -> std::optional<WireBytes> {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval bound{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const auto native = platform::net::to_native(to);
    std::optional<WireBytes> reply;
    if (::sendto(fd, payload.data(), payload.size(), 0, native.get(), native.length) >= 0) {
      WireBytes buffer(4096);
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) reply.emplace(buffer.begin(), buffer.begin() + n);
    }
    ::close(fd);
    return reply;
  });
}

// The registry of `rig`, its devices' flows sharing `gate`, with two leases prepared: the first's
// packets come from the device's namespace (its TUN), the other's from the test.
rt::Task<bool> share_gate(RegistryRig& rig, const host_descriptors::DescriptorGate& gate,
                          const ForwarderLease& from_device, const ForwarderLease& other, DevicePumps& pumps,
                          int tun_fd) {
  rig.registry = std::make_unique<HomeGatewayForwarders>(1500, rig.budget, rig.cancel, nullptr, gate);
  auto prepared = co_await rig.registry->prepare(from_device);
  auto prepared_other = co_await rig.registry->prepare(other);
  co_return prepared.has_value() && prepared_other.has_value() &&
      pumps.start(::dup(tun_fd), *rig.registry, RegistryRig::authorization(from_device));
}

// How many exchanges of each kind the kernel device had served.
struct ServedKinds {
  std::size_t datagrams = 0;    // echoed over UDP
  std::size_t udp_answers = 0;  // lookups answered over UDP
  std::size_t fetches = 0;      // whole over TCP
  std::size_t tcp_answers = 0;  // lookups answered over TCP
  friend bool operator==(const ServedKinds&, const ServedKinds&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ServedKinds& served) {
    return out << "UDP " << served.datagrams << ", DNS over UDP " << served.udp_answers << ", TCP " << served.fetches
               << ", DNS over TCP " << served.tcp_answers;
  }
};

// `count` exchanges of each kind from the kernel device, each a flow of its own (every UDP
// exchange from a port of its own); one waits at most `seconds` for its answer.
rt::Task<ServedKinds> served_of_each_kind(const DeviceNamespace& device, SocketAddr udp_echo, SocketAddr tcp_echo,
                                          std::size_t count, time_t seconds) {
  ServedKinds served;
  for (std::size_t k = 0; k < count; ++k) {
    const WireBytes payload = udp_egress_tests::bytes_of("datagram " + std::to_string(k));
    auto echoed = co_await off_runtime([&] { return udp_exchange(device, udp_echo, payload, seconds); });
    served.datagrams += echoed == payload ? 1 : 0;
    const auto id = static_cast<std::uint16_t>(0x4000 + k);
    const WireBytes query = home_lan::wire_query(id, "nas.home.arpa", 1);
    auto answer = co_await off_runtime([&] { return udp_exchange(device, VIRTUAL_RESOLVER_V4, query, seconds); });
    served.udp_answers += answer && answer->size() >= 12 ? 1 : 0;
    const auto bytes = pattern(16 << 10, k);
    auto fetched = co_await off_runtime([&] { return exchange(device.connect(tcp_echo), bytes); });
    served.fetches += fetched == bytes ? 1 : 0;
    const WireBytes tcp_query = home_lan::wire_query(static_cast<std::uint16_t>(id + 0x1000), "nas.home.arpa", 1);
    auto over_tcp =
        co_await off_runtime([&] { return exchange(device.connect(VIRTUAL_RESOLVER_V4), framed(tcp_query)); });
    served.tcp_answers += over_tcp && over_tcp->size() > 2 + 12 ? 1 : 0;
  }
  co_return served;
}

// Sessions of a lease whose packets the test makes: one datagram to `to` from each of `count`
// ports of its own.
rt::Task<bool> crafted_sessions(RegistryRig& rig, const ForwarderLease& lease, SocketAddr to, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const SocketAddr from = RegistryRig::device(lease, static_cast<std::uint16_t>(20'000 + k));
    auto sent = co_await rig.send_udp(lease, from, to, udp_egress_tests::bytes_of("hold"));
    if (!sent) co_return false;
  }
  co_return true;
}

// `count` exchanges of each kind from the kernel device, every one served; then the registry
// stops.
rt::Task<void> each_kind_served_then_stop(RegistryRig& rig, DevicePumps& pumps, const DeviceNamespace& device,
                                          SocketAddr udp_echo, SocketAddr tcp_echo, std::size_t count,
                                          time_t seconds) {
  const ServedKinds served = co_await served_of_each_kind(device, udp_echo, tcp_echo, count, seconds);
  EXPECT_EQ(served, (ServedKinds{count, count, count, count}));
  co_await pumps.stop();
  auto shut = co_await rig.registry->shutdown();
  EXPECT_TRUE(shut.has_value());
}

// Whether a device over its fair share was asked to give a descriptor back.
bool gave_back(test_support::CapturedLog& log) {
  const auto lines = log.lines();
  return std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("device holds more than its fair share of descriptors while another waits") != std::string::npos;
  });
}

// Whether the gate's descriptors are all taken within 20 s.
rt::Task<bool> all_taken(const host_descriptors::DescriptorGate& gate) {
  for (int pass = 0; pass < 2000 && gate.available() > 0; ++pass) co_await rt::sleep(10ms);
  co_return gate.available() == 0;
}

TEST(HomeForwarderHostSide, ADeviceHoldsNoMoreThanItsFairShareOfDescriptorsWhileAnotherWaits) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  auto holding = home_lan::ConnectionServer::holding(*lan);
  auto echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(holding && echo);
  // A share that the flood alone fills, its flows held by the server until their connections
  // give way.
  constexpr std::size_t SHARE = 8;
  constexpr std::size_t FETCHES = 12;
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    const host_descriptors::DescriptorGate gate(SHARE);
    const ForwarderLease fetching = rig.lease(strict_dns(lan->resolver_ipv4()));
    const ForwarderLease flooding = rig.lease(strict_dns(lan->resolver_ipv4()));
    DevicePumps pumps;
    CO_ASSERT_TRUE(co_await share_gate(rig, gate, fetching, flooding, pumps, tun_fd));
    std::atomic<bool> fetched{false};
    auto syns = rt::spawn(flood_syns(rig, flooding, holding->address(), 0, fetched));
    CO_ASSERT_TRUE(co_await all_taken(gate));
    // Each fetch waits for its fair share, which the flood gives back.
    std::size_t whole = 0;
    for (std::size_t i = 0; i < FETCHES; ++i) {
      const auto bytes = pattern(16 << 10, i);
      auto echoed = co_await off_runtime([&] { return exchange(device->connect(echo->address()), bytes); });
      whole += echoed == bytes ? 1 : 0;
    }
    fetched = true;
    (void)co_await std::move(syns);
    EXPECT_EQ(whole, FETCHES);
    co_await pumps.stop();
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
  });
  EXPECT_TRUE(gave_back(log));
  ::close(tun_fd);
}

TEST(HomeForwarderHostSide, ADeviceWhoseUdpSessionsHoldEveryDescriptorLeavesAnotherDeviceServed) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  auto sink = udp_egress_tests::silent_destination(*lan);
  auto udp_echo = udp_egress_tests::home_echo(*lan, lan->lan_ipv4());
  auto tcp_echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(sink && udp_echo && tcp_echo);
  // Two devices' fair share is 45 each; the holder's UDP sessions take all 90.
  constexpr std::size_t SHARE = 90;
  constexpr std::size_t EXCHANGES = 3;
  // Generous beside the 15 s a TCP flow waits for a descriptor: only a lost datagram waits long.
  constexpr time_t SERVED_SECONDS = 10;
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    const host_descriptors::DescriptorGate gate(SHARE);
    const ForwarderLease served = rig.lease(strict_dns(lan->resolver_ipv4()));
    const ForwarderLease holder = rig.lease(strict_dns(lan->resolver_ipv4()));
    DevicePumps pumps;
    CO_ASSERT_TRUE(co_await share_gate(rig, gate, served, holder, pumps, tun_fd));
    CO_ASSERT_TRUE(co_await crafted_sessions(rig, holder, sink->address, SHARE));
    CO_ASSERT_TRUE(co_await all_taken(gate));
    // The other device's UDP, DNS over UDP, TCP and DNS over TCP are each served.
    co_await each_kind_served_then_stop(rig, pumps, *device, udp_echo->address(), tcp_echo->address(), EXCHANGES,
                                        SERVED_SECONDS);
  });
  EXPECT_TRUE(gave_back(log));
  ::close(tun_fd);
}

// Datagrams from the kernel device to `to`, each from a socket of its own closed at once: as
// many sessions, left idle. How many went.
std::size_t idle_sessions(const DeviceNamespace& device, const SocketAddr& to, std::size_t count) {
  return device.run([&] {
    std::size_t sent = 0;
    const auto native = platform::net::to_native(to);
    for (std::size_t k = 0; k < count; ++k) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::sendto(fd, "idle", 4, 0, native.get(), native.length) == 4) ++sent;
      ::close(fd);
    }
    return sent;
  });
}

// A device that opens a new UDP session for each exchange (a resolver with a fresh source port
// per query, say) holds every session it made within the idle limit. Once the other devices
// hold their share as well, each of its new sessions, lookups and fetches takes the place of its
// own session idle longest, as a NAT table's entries do: none is refused or made to wait.
TEST(HomeForwarderHostSide, ADeviceAtItsShareWhoseOwnSessionsLieIdleIsServedInTheirPlace) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  auto sink = udp_egress_tests::silent_destination(*lan);
  auto udp_echo = udp_egress_tests::home_echo(*lan, lan->lan_ipv4());
  auto tcp_echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(sink && udp_echo && tcp_echo);
  // Three devices: a fair share of 10 descriptors each.
  constexpr std::size_t SHARE = 30;
  constexpr std::size_t FAIR = SHARE / 3;
  constexpr std::size_t EXCHANGES = 3;
  // Generous beside the 15 s a flow would wait: only a lost datagram waits long.
  constexpr time_t SERVED_SECONDS = 10;
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    const host_descriptors::DescriptorGate gate(SHARE);
    const ForwarderLease served = rig.lease(strict_dns(lan->resolver_ipv4()));
    const ForwarderLease others[] = {rig.lease(strict_dns(lan->resolver_ipv4())),
                                     rig.lease(strict_dns(lan->resolver_ipv4()))};
    DevicePumps pumps;
    CO_ASSERT_TRUE(co_await share_gate(rig, gate, served, others[0], pumps, tun_fd));
    auto third = co_await rig.registry->prepare(others[1]);
    CO_ASSERT_TRUE(third.has_value());
    // The device's share in idle sessions.
    const SocketAddr to = sink->address;
    CO_ASSERT_EQ(co_await off_runtime([&] { return idle_sessions(*device, to, FAIR); }), FAIR);
    for (int pass = 0; pass < 2000 && gate.available() > SHARE - FAIR; ++pass) co_await rt::sleep(10ms);
    CO_ASSERT_EQ(gate.available(), SHARE - FAIR);
    // The other devices hold theirs.
    for (const ForwarderLease& other : others) CO_ASSERT_TRUE(co_await crafted_sessions(rig, other, to, FAIR));
    CO_ASSERT_TRUE(co_await all_taken(gate));
    co_await each_kind_served_then_stop(rig, pumps, *device, udp_echo->address(), tcp_echo->address(), EXCHANGES,
                                        SERVED_SECONDS);
  });
  // The other devices kept their share: nobody was asked to give one back.
  EXPECT_FALSE(gave_back(log));
  ::close(tun_fd);
}

// A device connection that ends in a reset, as a device whose application aborts it.
void reset_connection(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

TEST(HomeForwarderHostSide, DeviceFlowsStopAtTheirShareOfTheHostsDescriptors) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  auto holding = home_lan::ConnectionServer::holding(*lan);
  auto echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(holding && echo);
  constexpr std::size_t SHARE = 3;
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    rig.registry = std::make_unique<HomeGatewayForwarders>(1500, rig.budget, rig.cancel, nullptr,
                                                           host_descriptors::DescriptorGate(SHARE));
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    DevicePumps pumps;
    CO_ASSERT_TRUE(pumps.start(::dup(tun_fd), *rig.registry, RegistryRig::authorization(lease)));
    // The share taken by connections the home holds open.
    std::vector<int> held;
    for (std::size_t i = 0; i < SHARE; ++i) {
      const int fd = co_await off_runtime([&] { return device->connect(holding->address()); });
      CO_ASSERT_TRUE(fd >= 0);
      held.push_back(fd);
    }
    for (int pass = 0; pass < 2000 && holding->accepted() < SHARE; ++pass) co_await rt::sleep(10ms);
    CO_ASSERT_EQ(holding->accepted(), SHARE);
    // One more flow finds no descriptor: the device's connection is reset, the home sees nothing.
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    auto refused = co_await off_runtime([&] { return exchange(device->connect(echo->address()), hello); });
    EXPECT_TRUE(!refused.has_value() || refused->empty());
    EXPECT_EQ(echo->accepted(), 0u);
    // Nor do the DNS proxy's resolver sockets: a query over TCP is reset, one over UDP unanswered.
    const WireBytes query = home_lan::wire_query(0x3232, "nas.home.arpa", 1);
    auto over_tcp =
        co_await off_runtime([&] { return exchange(device->connect(VIRTUAL_RESOLVER_V4), framed(query)); });
    EXPECT_TRUE(!over_tcp.has_value() || over_tcp->empty());
    EXPECT_FALSE(co_await off_runtime([&] { return udp_exchange(*device, VIRTUAL_RESOLVER_V4, query); }));
    // A held connection that the device resets gives its descriptor back at once.
    reset_connection(held.back());
    held.pop_back();
    std::optional<std::vector<std::uint8_t>> echoed;
    for (int attempt = 0; attempt < 100 && echoed != hello; ++attempt) {
      echoed = co_await off_runtime([&] { return exchange(device->connect(echo->address()), hello); });
      if (echoed != hello) co_await rt::sleep(50ms);
    }
    EXPECT_EQ(echoed, hello);
    for (const int fd : held) reset_connection(fd);
    co_await pumps.stop();
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
  });
  std::size_t refusals = 0;
  for (const auto& line : log.lines()) {
    refusals +=
        line.starts_with("WARN mesh_vpn::userspace_gateway device flows hold every descriptor they may");
  }
  EXPECT_GE(refusals, 1u);
  ::close(tun_fd);
}

TEST(HomeForwarderHostSide, TheSoftDescriptorLimitRisesToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 1024) GTEST_SKIP() << "a hard limit below 1,024";
  rlimit lowered = before;
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t raised = host_descriptors::raise_soft_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
