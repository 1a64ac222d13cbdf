// The host's sockets towards forwarded destinations, on loopback in the test's own network
// namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "home_lan/scripted_resolver.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/sockets.hpp"
#include "userspace_gateway/unconnected_udp.hpp"

namespace mesh_vpn::userspace_gateway::host_sockets_tests {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::net::IpAddr;
using platform::net::SocketAddr;

constexpr auto ARRIVES = 10s;  // generous: only a lost datagram takes this long

// A closed-on-exit descriptor of the test's own.
struct HostSocketsFd {
  // -1 means no descriptor is held, so a failed socket or bind call leaves nothing to close.
  int fd = -1;
  ~HostSocketsFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives the address the kernel really bound, which is how the tests learn the port after asking
// for port 0. The conversion is dereferenced unchecked, so the descriptor must be an IPv4 or IPv6
// socket.
SocketAddr local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return *platform::net::from_native(*reinterpret_cast<sockaddr*>(&storage));
}

// A failed bind or listen is recorded as a test failure but does not stop the caller, which still
// gets the descriptor.
HostSocketsFd listening_tcp(const SocketAddr& address) {
  HostSocketsFd socket{::socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const auto native = platform::net::to_native(address);
  EXPECT_EQ(::bind(socket.fd, native.get(), native.length), 0);
  EXPECT_EQ(::listen(socket.fd, 4), 0);
  return socket;
}

// An empty result stands for both a timeout and a failed recv; zero is a real result, such as a
// stream closed by its peer. The buffer is only viewed, so the caller keeps it alive until the
// await ends.
rt::Task<std::optional<std::size_t>> receive_within(rt::AsyncFd& socket, std::span<std::uint8_t> buffer) {
  const int fd = socket.fd();
  auto receiving = socket.io(rt::Interest::Readable, [fd, buffer] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
  auto received = co_await rt::timeout(ARRIVES, std::move(receiving));
  // The outer layer is empty when the time ran out, the inner one when the recv itself failed.
  if (!received || !*received) co_return std::nullopt;
  co_return **received;
}

TEST(HostSockets, ConnectTcpGivesTheRefusalAndKeepsUrgentDataInLine) {
  // In a namespace of its own, no unrelated program can take the freed port between the close and
  // the connect.
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    for (const IpAddr loopback : {IpAddr::v4(127, 0, 0, 1), IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1})}) {
      // Nothing listens on a port just freed: the refusal is the result.
      SocketAddr closed_port;
      {
        auto listener = listening_tcp({loopback, 0});
        // The port must be read while the listener is open; the end of this block closes it.
        closed_port = local_address(listener.fd);
      }
      auto refused = co_await connect_tcp(closed_port);
      CO_ASSERT_TRUE(!refused);
      EXPECT_EQ(refused.error(), std::error_code(ECONNREFUSED, std::system_category()));

      auto listener = listening_tcp({loopback, 0});
      // The kernel completes the handshake from the listen queue, so connecting works before
      // anyone calls accept.
      auto connected = co_await connect_tcp(local_address(listener.fd));
      CO_ASSERT_TRUE(connected.has_value(), connected.error().message());
      int on = 0;
      socklen_t length = sizeof on;
      CO_ASSERT_EQ(::getsockopt(connected->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
      EXPECT_NE(on, 0);
      HostSocketsFd peer{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
      CO_ASSERT_TRUE(peer.fd >= 0);
      // An urgent byte between two ordinary ones arrives in the stream, in order.
      CO_ASSERT_EQ(::send(peer.fd, "a", 1, 0), 1);
      // By default Linux takes an urgent byte out of the stream, and plain reads would give only
      // "ab". The loop would then wait for a third byte until the time limit and fail.
      CO_ASSERT_EQ(::send(peer.fd, "!", 1, MSG_OOB), 1);
      CO_ASSERT_EQ(::send(peer.fd, "b", 1, 0), 1);
      std::string stream;
      std::array<std::uint8_t, 16> buffer{};
      // One read may return less than everything sent, for example "a" and then "!b", so the
      // pieces are joined until three bytes are there.
      while (stream.size() < 3) {
        auto got = co_await receive_within(*connected, buffer);
        CO_ASSERT_TRUE(got && *got > 0);
        stream.append(reinterpret_cast<const char*>(buffer.data()), *got);
      }
      EXPECT_EQ(stream, "a!b");
    }
  });
}

TEST(HostSockets, ConnectedUdpHearsOnlyItsDestinationAndUnconnectedHearsAnyone) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    const IpAddr loopback = IpAddr::v4(127, 0, 0, 1);
    HostSocketsFd destination{home_lan::bind_udp({loopback, 0})};
    HostSocketsFd stranger{home_lan::bind_udp({loopback, 0})};
    CO_ASSERT_TRUE(destination.fd >= 0 && stranger.fd >= 0);
    auto connected = connect_udp(local_address(destination.fd));
    CO_ASSERT_TRUE(connected.has_value());
    const auto connected_native = platform::net::to_native(local_address(connected->fd()));
    // The stranger speaks first, then the destination: only the destination's byte arrives.
    CO_ASSERT_EQ(::sendto(stranger.fd, "s", 1, 0, connected_native.get(), connected_native.length), 1);
    CO_ASSERT_EQ(::sendto(destination.fd, "d", 1, 0, connected_native.get(), connected_native.length), 1);
    std::array<std::uint8_t, 8> buffer{};
    auto got = co_await receive_within(*connected, buffer);
    CO_ASSERT_TRUE(got && *got == 1);
    EXPECT_EQ(buffer[0], 'd');
    // MSG_DONTWAIT makes an empty queue return -1 at once, showing that the stranger's byte is not
    // waiting behind the one already read.
    EXPECT_EQ(::recv(connected->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT), -1);

    auto unconnected = unconnected_udp::bind_unconnected_udp({loopback, 0});
    CO_ASSERT_TRUE(unconnected.has_value());
    const auto unconnected_native = platform::net::to_native(local_address(unconnected->fd()));
    CO_ASSERT_EQ(::sendto(stranger.fd, "s", 1, 0, unconnected_native.get(), unconnected_native.length), 1);
    CO_ASSERT_EQ(::sendto(destination.fd, "d", 1, 0, unconnected_native.get(), unconnected_native.length), 1);
    std::string heard;
    // Each receive takes one datagram, so two one-byte datagrams need two rounds, and the text
    // records their order.
    while (heard.size() < 2) {
      auto next = co_await receive_within(*unconnected, buffer);
      CO_ASSERT_TRUE(next && *next == 1);
      heard.push_back(static_cast<char>(buffer[0]));
    }
    EXPECT_EQ(heard, "sd");
    // A port in use is the system's refusal.
    auto taken = unconnected_udp::bind_unconnected_udp(local_address(destination.fd));
    // The destination's descriptor is still open, so its exact address and port are occupied when
    // the second bind is tried.
    CO_ASSERT_TRUE(!taken);
    EXPECT_EQ(taken.error(), std::error_code(EADDRINUSE, std::system_category()));
  });
}

}  // namespace mesh_vpn::userspace_gateway::host_sockets_tests
