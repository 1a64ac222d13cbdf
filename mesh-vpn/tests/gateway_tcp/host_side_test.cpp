// What the gateway's TCP egress holds on the host side, with the kernel's TCP as the device: an
// upload whose home server closes early ends in a reset that leaves no connection at either
// end, as does a home server's reset.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tcp_fixtures.hpp"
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
    for (int pass = 0; pass < 2000 && rig.sockets->sockets_held() > 0; ++pass) co_await rt::sleep(10ms);
    EXPECT_EQ(rig.sockets->sockets_held(), 0u);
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
    for (int pass = 0; pass < 2000 && rig.sockets->sockets_held() > 0; ++pass) co_await rt::sleep(10ms);
    EXPECT_EQ(rig.sockets->sockets_held(), 0u);
  });
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::tcp_egress_tests
