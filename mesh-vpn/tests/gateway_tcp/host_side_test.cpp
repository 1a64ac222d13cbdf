// What the gateway's TCP egress holds on the host side, with the kernel's TCP as one device and
// crafted packets as others: an upload whose home server closes early ends in a reset that
// leaves no connection at either end, as does a home server's reset; a device flooding SYNs
// from its own address at a server that holds its connections leaves its own fetches and
// another device's whole, as does a device that holds every connection the gateway carries;
// one device's flood of lines hides none of another device's; a device at its fair share that
// opens one more connection waits for a place of its own and ends no live flow of another
// device.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "../../../tcpip-netstack/tests/support/packets.hpp"
#include "home_lan/upload_sink.hpp"
#include "tcp_fixtures.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::tcp_egress_tests {
namespace {

// A home server that takes the first bytes of an upload and closes, its receive buffer unread.
std::unique_ptr<home_lan::ConnectionServer> early_closing_server(const home_lan::HomeLan& lan) {
  return home_lan::ConnectionServer::start(lan, {lan.lan_ipv4(), 0}, 16, [](int fd) {
    std::vector<char> buffer(65536);
    (void)::recv(fd, buffer.data(), buffer.size(), 0);
  });
}

constexpr std::string_view REQUEST = "hello";

// A home server that reads the request and resets the connection.
std::unique_ptr<home_lan::ConnectionServer> resetting_server(const home_lan::HomeLan& lan) {
  return home_lan::ConnectionServer::start(lan, {lan.lan_ipv4(), 0}, 16, [](int fd) {
    std::vector<char> request(REQUEST.size());
    std::size_t got = 0;
    while (got < request.size()) {
      const ssize_t n = ::recv(fd, request.data() + got, request.size() - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    const linger abortive{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  });
}

// Sends the request, keeping its own side open, and reads until the end: whether that end is a
// reset (a clean end of stream would pass the home's failure off as a whole answer).
bool answer_ends_in_reset(const SocketAddr& to) {
  const int fd = kernel_connect(to);
  if (fd < 0) return false;
  bool reset = false;
  if (::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(REQUEST.size())) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    reset = n < 0 && errno == ECONNRESET;
  }
  ::close(fd);
  return reset;
}

// How a device's upload ended: the error its last send failed with (EAGAIN when a send
// waited 30 s in vain).
struct UploadEnd {
  bool connected = false;
  int error = 0;
};

// Uploads up to 256 MB to `to` until a send fails, then closes the socket.
UploadEnd upload_until_refused(const SocketAddr& to) {
  UploadEnd end;
  const int fd = kernel_connect(to);
  if (fd < 0) return end;
  end.connected = true;
  const std::vector<std::uint8_t> chunk(65536, 0x5a);
  for (int sent = 0; sent < 4096; ++sent) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
      end.error = errno;
      break;
    }
  }
  ::close(fd);
  return end;
}

// Whether this thread's namespace keeps a TCP socket whose remote port is `port`.
bool socket_towards(std::uint16_t port) {
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    fields >> slot >> local >> remote;
    const auto colon = remote.find(':');
    if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

TEST(GatewayTcpHostSide, AnUploadWhoseHomeServerClosesIsResetAndLeavesNoConnectionAtEitherEnd) {
  TCP_WORLD_START(world);
  auto server = early_closing_server(*world.lan);
  ASSERT_TRUE(server);
  const SocketAddr to = server->address();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()));
    CO_ASSERT_TRUE(started);
    auto upload = [to] { return upload_until_refused(to); };
    const UploadEnd ended = co_await in_device(*world.device, std::move(upload));
    CO_ASSERT_TRUE(ended.connected);
    // The device hears that its data goes nowhere instead of waiting behind a closed window.
    EXPECT_TRUE(ended.error == ECONNRESET || ended.error == EPIPE) << std::strerror(ended.error);
    // Its closed socket does not linger (in LAST-ACK, with its unsent data), nor does the stack's.
    auto gone = [port = to.port] {
      for (int pass = 0; pass < 2000 && socket_towards(port); ++pass) ::usleep(10'000);
      return !socket_towards(port);
    };
    EXPECT_TRUE(co_await in_device(*world.device, std::move(gone)));
    EXPECT_TRUE(co_await holds_no_socket(rig));
  });
}

TEST(GatewayTcpHostSide, AHomeServerThatResetsItsConnectionResetsTheDevicesConnection) {
  TCP_WORLD_START(world);
  auto server = resetting_server(*world.lan);
  ASSERT_TRUE(server);
  const SocketAddr to = server->address();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()));
    CO_ASSERT_TRUE(started);
    auto asking = [to] { return answer_ends_in_reset(to); };
    EXPECT_TRUE(co_await in_device(*world.device, std::move(asking)));
    EXPECT_TRUE(co_await holds_no_socket(rig));
  });
}

// A device's upload cut off by its application's reset reaches the home as a reset, whether
// the home had half-closed its side first or was still open, in every one of 20 runs: never
// as a clean end of stream, which would pass the cut-off upload off as whole.
TEST(GatewayTcpHostSide, AnUploadTheDeviceResetsReachesTheHomeAsAResetNeverAsAnEndOfStream) {
  TCP_WORLD_START(world);
  constexpr std::size_t UPLOAD_BYTES = 512 << 10;
  constexpr std::size_t RUNS = 20;
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()));
    CO_ASSERT_TRUE(started);
    for (const bool half_closed : {true, false}) {
      SCOPED_TRACE(half_closed ? "the home half-closed first" : "the home still open");
      auto sink = home_lan::UploadSink::start(*world.lan, half_closed);
      CO_ASSERT_TRUE(sink);
      for (std::size_t run = 0; run < RUNS; ++run) {
        auto upload = [to = sink->address(), half_closed, &sink = *sink] {
          return home_lan::abort_upload(kernel_connect(to), UPLOAD_BYTES, half_closed, sink);
        };
        CO_ASSERT_TRUE(co_await in_device(*world.device, std::move(upload)), run);
        for (int pass = 0; pass < 3000 && sink->ends().size() <= run; ++pass) co_await rt::sleep(10ms);
      }
      EXPECT_EQ(sink->ends().size(), RUNS);
      EXPECT_EQ(sink->ends_not_reset(), std::vector<std::string>{});
    }
    EXPECT_TRUE(co_await holds_no_socket(rig));
  });
}

// The ports the flood's SYNs come from: below the kernel's ephemeral ports (32,768 and up), so
// that a device's own connections never share one.
constexpr std::uint16_t FLOOD_PORTS = 30'000;
bool from_flood_port(std::uint16_t port) { return port >= 1024 && port < 1024 + FLOOD_PORTS; }

// SYNs from `from`'s address that never answer the stack, each from a port of its own, until
// `stop` and at least `count`, in bursts of 8 `pause()` apart.
rt::Task<std::size_t> flood_syns(TcpRig& rig, IpAddr from, SocketAddr to, std::size_t count,
                                 const std::atomic<bool>& stop, std::function<platform::Duration()> pause) {
  std::size_t sent = 0;
  while (sent < count || !stop.load()) {
    const SocketAddr port{from, static_cast<std::uint16_t>(1024 + sent % FLOOD_PORTS)};
    if (!co_await rig.inject(tcp_packet(port, to, static_cast<std::uint32_t>(1000 * sent), 0, 0x02))) break;
    if (++sent % 8 == 0) co_await rt::sleep(pause());
  }
  co_return sent;
}

struct FloodCase {
  const char* name;
  std::uint8_t flooding;     // the last byte of the flooding device's address
  platform::Duration pause;  // between the flood's bursts of 8 SYNs
};

// A device floods SYNs from its own address at a server that holds its connections, their
// SYN|ACKs lost on its path as a spoofing flood's are, while it fetches and so does another
// device: the flood's half-open connections take every place and reach the server, but each
// completed connection of the flooding device takes the place of its oldest half-open one, and
// the other device's are served from the flooding device's share, so that every fetch of either
// device is whole. (How soon a client is served under a flood is the stack's own kernel test; a
// bound on the connect here would measure the machine's load.)
TEST(GatewayTcpHostSide, ADeviceFloodingSynsAtAHoldingServerLeavesItsOwnFetchesAndAnothersWhole) {
  // The kernel is both devices, 10.77.0.2 and 10.77.0.3.
  TCP_WORLD_START(world, {"10.77.0.3/24"});
  auto holding = home_lan::ConnectionServer::holding(*world.lan);
  ASSERT_TRUE(holding);
  const SocketAddr echo = world.echo_v4->address();
  constexpr std::size_t CEILING = 64;
  constexpr std::size_t FETCHES = 40;
  const FloodCase cases[] = {
      {"the other device floods, 128 SYNs a second", 3, 62500us},
      {"a fetching device floods, 2,304 SYNs a second", 2, 3472us},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const IpAddr flooding = IpAddr::v4(10, 77, 0, c.flooding);
    const IpAddr other = IpAddr::v4(10, 77, 0, c.flooding == 2 ? 3 : 2);
    const std::size_t held_before = holding->accepted();
    test_support::run_current_thread([&]() -> rt::Task<void> {
      TcpRig rig;
      // Its kernel would reset the SYN|ACKs, ending the half-open connections at once.
      rig.lost_to_device = [flooding](const std::vector<std::uint8_t>& packet) {
        const auto segment = netstack_test::parse_tcp(packet);
        return segment && segment->destination.ip == flooding && from_flood_port(segment->destination.port);
      };
      const bool started = co_await rig.start(::dup(world.tun), std::vector<IpAddr>(1, world.lan->lan_ipv4()),
                                              TcpCapacity{.ceiling = CEILING});
      CO_ASSERT_TRUE(started);
      (void)co_await admit_other_device(rig, 3);
      std::atomic<bool> fetched{false};
      const auto pause = [&c] { return c.pause; };
      auto syns = rt::spawn(flood_syns(rig, flooding, holding->address(), 2 * CEILING, fetched, pause));
      for (int wait = 0; wait < 12'000 && holding->accepted() < held_before + CEILING; ++wait) {
        co_await rt::sleep(10ms);
      }
      CO_ASSERT_TRUE(holding->accepted() >= held_before + CEILING);
      auto own = rt::spawn(whole_fetches(*world.device, echo, FETCHES, std::chrono::seconds(30), flooding));
      auto others = rt::spawn(whole_fetches(*world.device, echo, FETCHES, std::chrono::seconds(30), other));
      auto own_whole = co_await std::move(own);
      auto others_whole = co_await std::move(others);
      fetched = true;
      auto sent = co_await std::move(syns);
      CO_ASSERT_TRUE(own_whole && others_whole && sent);
      std::printf("%zu SYNs; %zu of %zu of the flooding device's fetches whole, %zu of %zu of the other's\n",
                  *sent, *own_whole, FETCHES, *others_whole, FETCHES);
      EXPECT_EQ(*own_whole, FETCHES);
      EXPECT_EQ(*others_whole, FETCHES);
    });
  }
}

TEST(GatewayTcpHostSide, ADeviceHoldingEveryConnectionOfTheCeilingLeavesAnotherDevicesFetchesWhole) {
  // The kernel is both devices: 10.77.0.3 holds connections, 10.77.0.2 fetches.
  TCP_WORLD_START(world, {"10.77.0.3/24"});
  auto holding = home_lan::ConnectionServer::holding(*world.lan);
  ASSERT_TRUE(holding);
  const SocketAddr echo = world.echo_v4->address();
  constexpr std::size_t CEILING = 64;
  constexpr std::size_t FETCHES = 3;
  const IpAddr holder = IpAddr::v4(10, 77, 0, 3);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()),
                                            TcpCapacity{.ceiling = CEILING});
    CO_ASSERT_TRUE(started);
    (void)co_await admit_other_device(rig, 3);
    // The holder takes every connection the gateway carries, established and kept open.
    auto open_all = [to = holding->address(), holder, count = CEILING] {
      std::vector<int> fds;
      for (std::size_t i = 0; i < count; ++i) fds.push_back(kernel_connect(to, holder));
      return fds;
    };
    std::vector<int> held = co_await in_device(*world.device, std::move(open_all));
    CO_ASSERT_TRUE(std::count(held.begin(), held.end(), -1) == 0);
    for (int wait = 0; wait < 2000 && holding->accepted() < CEILING; ++wait) co_await rt::sleep(10ms);
    CO_ASSERT_EQ(holding->accepted(), CEILING);
    EXPECT_EQ(co_await whole_fetches(*world.device, echo, FETCHES), FETCHES);
    // The holder gave back no more than the fetches needed, and keeps at least its fair share.
    EXPECT_GE(holding->accepted() - holding->closed(), CEILING / 2);
    for (const int fd : held) ::close(fd);
  });
}

// A device connection that ends in a reset, as a device whose application aborts it.
void reset_connection(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

// Whether a connection to the holding server is still open: no reset or end waits on it.
bool still_open(int fd) {
  pollfd state{fd, POLLIN, 0};
  return ::poll(&state, 1, 0) == 0;
}

struct AtShareCase {
  const char* name;
  std::size_t ceiling;
  std::vector<std::size_t> held;     // the connections of 10.77.0.2, .3 and .4
  std::vector<std::size_t> openers;  // the devices that open one more, one after the other
};

TEST(GatewayTcpHostSide, ADeviceAtItsShareWaitsForAConnectionOfItsOwnAndEndsNoLiveFlowOfAnother) {
  // The kernel is every device.
  TCP_WORLD_START(world, {"10.77.0.3/24", "10.77.0.4/24"});
  const AtShareCase cases[] = {
      {"ceiling 64, devices at 22, 21 and 21", 64, {22, 21, 21}, {1, 2, 1, 2}},
      {"ceiling 3, devices at 2 and 1", 3, {2, 1}, {1, 0, 1, 0}},
  };
  // How long a flow of another device, asked back for an opening, is watched for: it ends within
  // moments of the opening.
  constexpr int WATCHED_10MS = 100;
  for (const AtShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto holding = home_lan::ConnectionServer::holding(*world.lan);
    ASSERT_TRUE(holding);
    const SocketAddr to = holding->address();
    test_support::run_current_thread([&]() -> rt::Task<void> {
      TcpRig rig;
      const bool started = co_await rig.start(::dup(world.tun), std::vector<IpAddr>(1, world.lan->lan_ipv4()),
                                              TcpCapacity{.ceiling = c.ceiling});
      CO_ASSERT_TRUE(started);
      const auto address = [](std::size_t d) { return IpAddr::v4(10, 77, 0, static_cast<std::uint8_t>(2 + d)); };
      for (std::size_t d = 1; d < c.held.size(); ++d) (void)co_await admit_other_device(rig, 2 + d);
      std::vector<std::vector<int>> connections;
      std::size_t total = 0;
      for (std::size_t d = 0; d < c.held.size(); ++d) {
        auto open = [to, from = address(d), count = c.held[d]] {
          std::vector<int> fds;
          for (std::size_t k = 0; k < count; ++k) fds.push_back(kernel_connect(to, from));
          return fds;
        };
        connections.push_back(co_await in_device(*world.device, std::move(open)));
        CO_ASSERT_TRUE(std::count(connections[d].begin(), connections[d].end(), -1) == 0);
        total += c.held[d];
        for (int wait = 0; wait < 2000 && holding->accepted() < total; ++wait) co_await rt::sleep(10ms);
        CO_ASSERT_EQ(holding->accepted(), total);
      }
      std::size_t own_resets = 0;
      for (const std::size_t opener : c.openers) {
        auto open = [to, from = address(opener)] { return kernel_connect(to, from); };
        const int opening = co_await in_device(*world.device, std::move(open));
        CO_ASSERT_TRUE(opening >= 0);
        for (int wait = 0; wait < WATCHED_10MS && holding->accepted() == total; ++wait) co_await rt::sleep(10ms);
        // Unless another device gave one back, a connection of its own ends and the opening has its place.
        if (holding->accepted() == total) {
          reset_connection(connections[opener].front());
          connections[opener].erase(connections[opener].begin());
          ++own_resets;
        }
        connections[opener].push_back(opening);
        ++total;
        for (int wait = 0; wait < 2000 && holding->accepted() < total; ++wait) co_await rt::sleep(10ms);
        CO_ASSERT_EQ(holding->accepted(), total);
      }
      for (int wait = 0; wait < 2000 && holding->closed() < own_resets; ++wait) co_await rt::sleep(10ms);
      EXPECT_EQ(holding->closed() - own_resets, 0u) << "flows of other devices asked back";
      std::vector<std::size_t> held;
      for (const auto& fds : connections) {
        held.push_back(static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), still_open)));
      }
      EXPECT_EQ(held, c.held);
      for (const auto& fds : connections) {
        for (const int fd : fds) reset_connection(fd);
      }
    });
  }
}

TEST(GatewayTcpHostSide, OneDevicesFloodOfLinesHidesNoLineOfAnotherDevice) {
  TCP_WORLD_START(world);
  // Nothing listens there: every flow to it fails at once with a line of its device's.
  const SocketAddr closed{world.lan->lan_ipv4(), 9};
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  const auto lines_of = [&](const std::string& source) {
    const std::string wanted = "TCP egress failed source=" + source;
    const auto lines = log.lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& line) { return line.find(wanted) != line.npos; }));
  };
  const auto said = [&](const std::string& source) { return lines_of(source) > 0; };
  // The flood's SYNs: 8 every 20 ms, about a second of them at least.
  constexpr std::size_t FLOOD = 400;
  std::chrono::steady_clock::duration flooded{};
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()));
    CO_ASSERT_TRUE(started);
    (void)co_await admit_other_device(rig, 3);
    (void)co_await admit_other_device(rig, 4);
    std::atomic<bool> stop{false};
    const auto pace = [] { return platform::Duration(20ms); };
    const auto start = std::chrono::steady_clock::now();
    auto flood = rt::spawn(flood_syns(rig, IpAddr::v4(10, 77, 0, 3), closed, FLOOD, stop, pace));
    for (int pass = 0; pass < 2000 && !said("10.77.0.3:"); ++pass) co_await rt::sleep(10ms);
    CO_ASSERT_TRUE(said("10.77.0.3:"));
    // The other device fails once while the flood goes on.
    CO_ASSERT_TRUE(co_await rig.inject(tcp_packet({IpAddr::v4(10, 77, 0, 4), 40'000}, closed, 7, 0, 0x02)));
    for (int pass = 0; pass < 1000 && !said("10.77.0.4:40000"); ++pass) co_await rt::sleep(10ms);
    stop = true;
    (void)co_await std::move(flood);
    flooded = std::chrono::steady_clock::now() - start;
  });
  EXPECT_TRUE(said("10.77.0.4:40000"));
  // The flooder's own lines come at most once a second, the first at once, though most of its
  // flows end before its next begins.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(flooded).count();
  EXPECT_LE(lines_of("10.77.0.3:"), static_cast<std::size_t>(seconds) + 1);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::tcp_egress_tests
