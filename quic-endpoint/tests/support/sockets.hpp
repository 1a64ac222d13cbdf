#pragma once
// Real UDP sockets for the endpoint's tests, inside a network namespace of the test
// binary's own (so wildcard binds and added interfaces stay private to it).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/ip.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/private_network.hpp"
#include "veltra/runtime.hpp"
#include "veltra/udp/socket_state.hpp"

namespace veltra::testing {

using udp::IpAddress;
using udp::SocketAddress;

using test_support::PrivateNetwork;

inline IpAddress ip(const char* text) {
  return platform::net::parse_ip(text).value();
}

struct SocketOptions {
  int family = 0;  // by the address when 0; AF_INET6 with an IPv4 address binds v4-mapped
  bool v6_only = false;
  int protocol = 0;  // IPPROTO_UDPLITE for a socket that refuses segmentation offload
  std::optional<int> send_buffer{};
};

// A UDP socket bound to `address` on an ephemeral port; closed with the object unless
// released.
class BoundSocket {
 public:
  explicit BoundSocket(const char* address, SocketOptions options = {}) {
    const IpAddress bind_ip = ip(address);
    const int family = options.family != 0 ? options.family : (bind_ip.is_v4() ? AF_INET : AF_INET6);
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, options.protocol);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      const int v6_only = options.v6_only ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
      in6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &in6.sin6_addr);
      if (bind_ip.is_v4()) {  // ::ffff:a.b.c.d
        in6.sin6_addr.s6_addr[10] = 0xff;
        in6.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&in6.sin6_addr.s6_addr[12], bind_ip.v4_octets().data(), 4);
      }
      length = sizeof in6;
    } else {
      auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
      in4.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &in4.sin_addr);
      length = sizeof in4;
    }
    if (options.send_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &*options.send_buffer, sizeof(int));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length), 0) << address << ": " << std::strerror(errno);
    socklen_t bound_length = sizeof storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &bound_length);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // The descriptor is someone else's to close from now on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A route to THROTTLED_PEER through a veth interface whose queue (tbf) lets out 1 Mbit/s,
// so that a socket with a small send buffer finds it full: the only way to meet
// would-block on UDP, whose loopback sends never wait. Set up once per test binary.
inline constexpr const char* THROTTLED_LOCAL = "10.77.0.1";
inline constexpr const char* THROTTLED_PEER = "10.77.0.2";

inline bool throttled_route() {
  static const bool ready = PrivateNetwork::ready() &&
                            test_support::run_command("ip link add vq0 type veth peer name vq1 && "
                                                      "ip addr add 10.77.0.1/24 dev vq0 && "
                                                      "ip link set vq0 up && ip link set vq1 up && "
                                                      "ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev vq0 nud permanent && "
                                                      "tc qdisc add dev vq0 root tbf rate 1mbit burst 1600 limit 1000000");
  return ready;
}

// The bound socket on the current runtime (it takes the descriptor).
inline std::shared_ptr<AsyncUdpSocket> wrap(BoundSocket& bound) {
  auto socket = default_runtime()->wrap_udp_socket(bound.release());
  EXPECT_TRUE(socket) << socket.error().message();
  return socket ? *socket : nullptr;
}

// Lets every other ready wait run once: a select against it shows whether a wait was
// ready at once.
inline platform::runtime::Task<void> yield_once() { co_await platform::runtime::yield_now(); }

// Waits for a datagram; the default bound is for one that is on its way.
inline bool wait_readable(int fd, int timeout_ms = 60'000) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1;
}

// Waits, up to a minute, until `count` datagrams are queued on `fd`, and takes none of them
// (with a peek offset each peek looks at the next datagram).
inline bool wait_queued(int fd, int count) {
  int offset = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0) return false;
  std::vector<std::uint8_t> buffer(1 << 16);
  int seen = 0;
  for (int waited_ms = 0; seen < count && waited_ms < 60'000;) {
    if (::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT) >= 0) {
      ++seen;
    } else {
      ::usleep(1000);
      ++waited_ms;
    }
  }
  offset = -1;
  ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
  return seen >= count;
}

struct Received {
  udp::RecvMeta meta;
  std::vector<std::uint8_t> bytes;
};

// The next message, waiting up to a minute for it.
inline std::optional<Received> receive(const udp::UdpSocketState& state, int fd, std::size_t capacity = 1 << 17) {
  if (!wait_readable(fd)) return std::nullopt;
  std::vector<std::uint8_t> buffer(capacity);
  const platform::MutableByteView slot(buffer);
  udp::RecvMeta meta;
  const auto got = state.recv(fd, std::span(&slot, 1), std::span(&meta, 1));
  if (!got || *got != 1) return std::nullopt;
  buffer.resize(meta.len);
  return Received{meta, std::move(buffer)};
}

// A payload whose every byte depends on its position, so a misplaced byte shows.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

}  // namespace veltra::testing
