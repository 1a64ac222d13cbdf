#pragma once
// The kernel as a Home device: a network namespace of the device's own with a TUN whose
// addresses are the first lease's (10.77.0.2, fd3a:51c8:92b4::2) and every route through it,
// pumped into the registry under that lease's authorization and back out of the registry's
// egress. Blocking client sockets of the device are made inside its namespace.

#include <fcntl.h>
#include <net/if.h>  // before the kernel's if.h, which the TUN opener includes
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "forwarder_fixtures.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/async_fd.hpp"
#include "test_support/private_network.hpp"
#include "test_support/tun_device.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::testing {

inline constexpr const char* DEVICE_TUN = "hfdev0";

// A namespace kept by its descriptor; each job runs on a thread of its own inside it.
class DeviceNamespace {
 public:
  static std::unique_ptr<DeviceNamespace> create() {
    int fd = -1;
    std::thread maker([&fd] {
      if (::unshare(CLONE_NEWNET) == 0) fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
    return fd < 0 ? nullptr : std::unique_ptr<DeviceNamespace>(new DeviceNamespace(fd));
  }
  ~DeviceNamespace() { ::close(fd_); }

  template <class Job>
  auto run(Job job) const -> decltype(job()) {
    std::promise<decltype(job())> done;
    auto result = done.get_future();
    std::thread worker([&] {
      if (::setns(fd_, CLONE_NEWNET) != 0) std::abort();  // our own namespace: cannot fail
      done.set_value(job());
    });
    worker.join();
    return result.get();
  }

  // The device's TUN, configured; -1 when the machine gives none.
  int open_tun() const {
    return run([] {
      auto tun = test_support::open_tun(DEVICE_TUN);
      if (!tun) return -1;
      const std::string name = DEVICE_TUN;
      if (!test_support::run_command("ip link set lo up && ip link set " + name + " up mtu 1500 && ip addr add " +
                                     "10.77.0.2/24 dev " + name + " && ip -6 addr add fd3a:51c8:92b4::2/64 dev " +
                                     name + " nodad && ip route add default dev " + name +
                                     " && ip -6 route add default dev " + name)) {
        ::close(*tun);
        return -1;
      }
      return *tun;
    });
  }

  // A blocking connection from the device (90 s bounds on every call), or -1. With
  // `syn_retries`, the kernel sends its SYN again at most that often (1 s, then 2 s later)
  // before the connect fails.
  int connect(const platform::net::SocketAddr& to, int syn_retries = 0) const {
    return run([to, syn_retries] {
      const int fd = ::socket(to.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Generous: on a loaded machine a dropped SYN or segment backs the kernel off for seconds.
      timeval bound{90, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      if (syn_retries > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syn_retries, sizeof syn_retries);
      const auto native = platform::net::to_native(to);
      if (::connect(fd, native.get(), native.length) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  }

 private:
  explicit DeviceNamespace(int fd) : fd_(fd) {}
  int fd_;
};

// Runs `job` on a thread of its own and waits for it without holding up the runtime.
template <class Job>
platform::runtime::Task<decltype(std::declval<Job>()())> off_runtime(Job job) {
  auto result = std::async(std::launch::async, std::move(job));
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    co_await platform::runtime::sleep(std::chrono::milliseconds(5));
  }
  co_return result.get();
}

// Declares `device` (the device's namespace) and `tun_fd` (its TUN), or skips the test.
#define HOME_DEVICE_START(device, tun_fd)                                \
  auto device = ::mesh_vpn::userspace_gateway::home_forwarder::testing::DeviceNamespace::create(); \
  if (!device) GTEST_SKIP() << "the kernel refuses network namespaces";  \
  const int tun_fd = device->open_tun();                                \
  if (tun_fd < 0) GTEST_SKIP() << "no TUN device"

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Sends `bytes` and then its end of stream on `fd` while reading until the peer's end: what
// came back, or nothing when the connection failed or was reset. Closes `fd`.
// `error`, when given, receives the errno of a failed receive.
inline std::optional<std::vector<std::uint8_t>> exchange(int fd, const std::vector<std::uint8_t>& bytes,
                                                         int* error = nullptr) {
  if (fd < 0) return std::nullopt;
  std::thread sender([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> chunk(65536);
  bool failed = false;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      failed = true;
      if (error != nullptr) *error = errno;
    }
    if (n <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  ::shutdown(fd, SHUT_RDWR);  // a sender still blocked on a full window gives up
  sender.join();
  ::close(fd);
  if (failed) return std::nullopt;
  return received;
}

// `flows` connections from the device to `to` at once, each sending a pattern of its own of
// `size` bytes: how many came back whole. How each other flow ended goes to standard error.
inline std::size_t concurrent_exchanges(const DeviceNamespace& device, const platform::net::SocketAddr& to,
                                        std::size_t flows, std::size_t size) {
  std::vector<std::future<bool>> running;
  for (std::size_t i = 0; i < flows; ++i) {
    running.push_back(std::async(std::launch::async, [&device, &to, size, i] {
      const auto bytes = pattern(size, i);
      const int fd = device.connect(to);
      if (fd < 0) {
        std::fprintf(stderr, "flow %zu: the connection was not made\n", i);
        return false;
      }
      int error = 0;
      const auto back = exchange(fd, bytes, &error);
      if (!back) {
        std::fprintf(stderr, "flow %zu: receiving failed: %s\n", i, std::strerror(error));
      } else if (*back != bytes) {
        std::fprintf(stderr, "flow %zu: %zu of %zu bytes came back\n", i, back->size(), bytes.size());
      }
      return back == bytes;
    }));
  }
  std::size_t whole = 0;
  for (auto& flow : running) whole += flow.get() ? 1 : 0;
  return whole;
}

// The device's packets into the registry under the lease's authorization, and the registry's
// egress back out, until cancelled; meanwhile the device renews its authorization. Egress
// that `lost` picks never reaches the device (a path that loses it).
struct DevicePumps {
  using Lost = std::function<bool(const std::vector<std::uint8_t>& packet)>;

  std::optional<platform::runtime::AsyncFd> tun;
  std::vector<platform::runtime::AbortHandle> tasks;
  Lost lost;

  static platform::runtime::Task<void> inbound(platform::runtime::AsyncFd* tun, HomeGatewayForwarders* registry,
                                               home_authorization::HomeAuthorizationHandle authorization) {
    const int fd = tun->fd();
    std::vector<std::uint8_t> buffer(65'575);
    for (;;) {
      auto reading = tun->io(platform::runtime::Interest::Readable, [fd, &buffer] { return ::read(fd, buffer.data(), buffer.size()); });
      auto count = co_await std::move(reading);
      if (!count) co_return;
      std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
      // The kernel's own chatter (router solicitations and such) is refused by the stack.
      auto sending = registry->send(authorization, std::move(packet));
      (void)co_await std::move(sending);
    }
  }
  static platform::runtime::Task<void> outbound(platform::runtime::AsyncFd* tun, HomeGatewayForwarders* registry,
                                                const Lost* lost) {
    const int fd = tun->fd();
    for (;;) {
      auto receiving = registry->receive();
      auto egress = co_await std::move(receiving);
      if (!egress) co_return;
      const auto& packet = egress->packet;
      if (*lost && (*lost)(packet)) continue;
      auto writing = tun->io(platform::runtime::Interest::Writable, [fd, &packet] { return ::write(fd, packet.data(), packet.size()); });
      (void)co_await std::move(writing);
    }
  }

  bool start(int tun_fd, HomeGatewayForwarders& registry, const home_authorization::HomeAuthorizationHandle& authorization) {
    auto adopted = platform::runtime::AsyncFd::adopt(tun_fd);
    if (!adopted) return false;
    tun.emplace(std::move(*adopted));
    tasks.push_back(platform::runtime::spawn(inbound(&*tun, &registry, authorization)).abort_handle());
    tasks.push_back(platform::runtime::spawn(outbound(&*tun, &registry, &lost)).abort_handle());
    tasks.push_back(platform::runtime::spawn(keep_renewing(authorization)).abort_handle());
    return true;
  }
  // Ends both pumps while the runtime still runs, so that nothing waits on the TUN after it.
  platform::runtime::Task<void> stop() {
    for (auto& task : tasks) task.abort();
    for (const auto& task : tasks) {
      for (int pass = 0; pass < 1000 && !task.is_finished(); ++pass) co_await platform::runtime::sleep(std::chrono::milliseconds(1));
    }
    tasks.clear();
  }
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::testing
