#pragma once
// The TCP egress tests' world: the kernel's TCP in a device namespace of the test's own,
// whose TUN feeds a real user-space stack with the TCP egress behind it (other devices' packets
// crafted beside it), and the test home network (a TCP echo and dnsmasq) on the host's side.
//
//   device namespace          the test's namespace (the gateway)         the home
//   gwdev0 10.77.0.2  <-TUN->  stack -> forward_tcp -> host sockets  <->  echo, dnsmasq

#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "../admission/admission_fixtures.hpp"
#include "brastack/socket/tcp.hpp"
#include "brastack/wire/checksum.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/tcp_echo.hpp"
#include "netstack_brastack/socket_address.hpp"
#include "lease_renewal.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/private_network.hpp"
#include "test_support/tun_device.hpp"
#include "userspace_gateway/egress_leases.hpp"
#include "userspace_gateway/tcp_capacity.hpp"
#include "userspace_gateway/tcp_egress.hpp"

namespace mesh_vpn::userspace_gateway::tcp_egress_tests {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using admission::GatewayAdmission;
using admission::password_access::HomePasswordAccess;
using gateway_leases::keep_lease;
using platform::net::IpAddr;
using platform::net::SocketAddr;

inline constexpr const char* DEVICE_TUN = "gwdev0";

// A network namespace kept open by its descriptor; jobs run on threads of their own in it.
class DeviceNamespace {
 public:
  static std::unique_ptr<DeviceNamespace> create() {
    int fd = -1;
    std::thread maker([&fd] {
      if (::unshare(CLONE_NEWNET) == 0) fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
    if (fd < 0) return nullptr;
    return std::unique_ptr<DeviceNamespace>(new DeviceNamespace(fd));
  }
  ~DeviceNamespace() { ::close(fd_); }

  template <class Job>
  auto run(Job job) const -> decltype(job()) {
    using Result = decltype(job());
    std::promise<Result> done;
    auto result = done.get_future();
    std::thread worker([&] {
      if (::setns(fd_, CLONE_NEWNET) != 0) std::abort();  // the namespace is ours: cannot fail
      done.set_value(job());
    });
    worker.join();
    return result.get();
  }

  // The TUN with the device's addresses (10.77.0.2 and fd3a:51c8:92b4::2, and `extra`) and
  // every route through it; -1 when the machine gives no TUN.
  int open_device(const std::vector<std::string>& extra = {}) const {
    return run([&] {
      auto tun = test_support::open_tun(DEVICE_TUN);
      if (!tun) return -1;
      std::string setup = std::string("ip link set lo up && ip link set ") + DEVICE_TUN +
                          " up mtu 1500 && ip addr add 10.77.0.2/24 dev " + DEVICE_TUN +
                          " && ip -6 addr add fd3a:51c8:92b4::2/64 dev " + DEVICE_TUN + " nodad";
      for (const auto& address : extra) setup += " && ip addr add " + address + " dev " + DEVICE_TUN;
      setup += std::string(" && ip route add default dev ") + DEVICE_TUN + " && ip -6 route add default dev " +
               DEVICE_TUN;
      if (!test_support::run_command(setup)) {
        ::close(*tun);
        return -1;
      }
      return *tun;
    });
  }

 private:
  explicit DeviceNamespace(int fd) : fd_(fd) {}
  int fd_;
};

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// A blocking client socket connected to `to` (from `from` when given), or -1; its connect and
// each of its sends and receives give up after `bound`.
inline int kernel_connect(const SocketAddr& to, std::optional<IpAddr> from = std::nullopt,
                          std::chrono::seconds bound = std::chrono::seconds(30)) {
  const int fd = ::socket(to.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval timeouts{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeouts, sizeof timeouts);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeouts, sizeof timeouts);
  if (from) {
    const auto local = platform::net::to_native(SocketAddr{*from, 0});
    if (::bind(fd, local.get(), local.length) != 0) {
      ::close(fd);
      return -1;
    }
  }
  const auto native = platform::net::to_native(to);
  if (::connect(fd, native.get(), native.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many of the kernel's connections `fds` have not been reset or closed yet.
inline std::size_t left_open(const std::vector<int>& fds) {
  return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state != TCP_CLOSE;
  }));
}

// What came back for the bytes sent (the writer shuts its side down when done): all of it
// when the connection stays whole to its end; `reset` when it ended in an error.
struct KernelExchange {
  bool connected = false;
  std::vector<std::uint8_t> received;
  bool reset = false;
};

inline KernelExchange kernel_exchange(int fd, const std::vector<std::uint8_t>& bytes) {
  KernelExchange result;
  if (fd < 0) return result;
  result.connected = true;
  std::thread sender([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) result.reset = true;
    if (n <= 0) break;
    result.received.insert(result.received.end(), chunk.begin(), chunk.begin() + n);
  }
  ::shutdown(fd, SHUT_RDWR);  // a sender still blocked on a full window gives up
  sender.join();
  ::close(fd);
  return result;
}

// Sends until the connection ends; how many bytes came back and whether it ended in an
// error.
inline KernelExchange kernel_stream_until_closed(int fd) {
  KernelExchange result;
  if (fd < 0) return result;
  result.connected = true;
  std::thread sender([fd] {
    const std::vector<std::uint8_t> chunk(65536, 0x5a);
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) result.reset = true;
    if (n <= 0) break;
    result.received.resize(result.received.size() + static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return result;
}

// Runs `job` in the device namespace off the runtime's thread.
template <class Job>
rt::Task<std::invoke_result_t<Job&>> in_device(const DeviceNamespace& device, Job job) {
  const DeviceNamespace* where = &device;
  auto work = [where, job] { return where->run(job); };
  auto running = rt::spawn_blocking(std::move(work));
  auto joined = co_await std::move(running);
  co_return std::move(*joined);
}

// Which packets a path loses (none when empty).
using LostPackets = std::function<bool(const std::vector<std::uint8_t>&)>;

// Device packets from the TUN into the stack and back, until the TUN or the pipe ends, but for
// those `lost` says the path loses. The sink takes one packet at a time: `ingress` is its lock.
inline rt::Task<void> pump_tun_to_stack(rt::AsyncFd* tun, netstack_brastack::stack::StackSink* sink,
                                        rt::Semaphore ingress, const LostPackets* lost) {
  std::vector<std::uint8_t> buffer(65536);
  const int fd = tun->fd();
  for (;;) {
    auto reading = tun->io(rt::Interest::Readable, [fd, &buffer] { return ::read(fd, buffer.data(), buffer.size()); });
    auto got = co_await std::move(reading);
    if (!got) co_return;
    std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    if (*lost && (*lost)(packet)) continue;
    auto locked = co_await ingress.acquire();
    if (!locked) co_return;
    auto sending = sink->send(std::move(packet));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

inline rt::Task<void> pump_stack_to_tun(netstack_brastack::stack::StackStream* stream, rt::AsyncFd* tun,
                                        const LostPackets* lost) {
  const int fd = tun->fd();
  for (;;) {
    auto next = stream->next();
    auto packet = co_await std::move(next);
    if (!packet) co_return;
    if (*lost && (*lost)(*packet)) continue;
    auto writing = tun->io(rt::Interest::Writable,
                           [fd, &packet] { return ::write(fd, packet->data(), packet->size()); });
    (void)co_await std::move(writing);
  }
}

// One admitted device (10.77.0.2, fd3a:51c8:92b4::2) behind a stack built as the gateway
// builds it, with the TCP egress running.
struct TcpRig {
  std::shared_ptr<GatewayAdmission> admission;
  admission::ClientLeaseHandle lease;
  std::optional<netstack_brastack::stack::Stack> stack;
  // The stack's sockets, as a Home stack's are leased: how many it holds.
  std::optional<netstack_brastack::tcp::socket_pool::TcpSocketLease> sockets;
  rt::Semaphore ingress{1};
  std::optional<rt::AsyncFd> tun;
  rt::CancellationToken cancellation;
  std::vector<rt::AbortHandle> tasks;
  // Set before start: how long the stack keeps an orphan whose window stays closed, shorter
  // than its own bound, so that a test sees its orphans end.
  std::optional<brastack::time::Duration> orphan_closed_window;
  // Set before start: how long the stack waits for a device that takes nothing, shorter than
  // its own bound, for the same reason.
  std::optional<brastack::time::Duration> silent_peer_limit;
  // Set before start: the devices' egress state (else the egress's own) and the lease clock.
  std::shared_ptr<EgressLeases> leases;
  const platform::Clock* lease_clock = nullptr;
  // Packets the path between the TUN's device and the stack loses, each way.
  LostPackets lost_from_device;
  LostPackets lost_to_device;

  // A packet of another device (crafted by the test) into the stack beside the TUN's.
  rt::Task<bool> inject(std::vector<std::uint8_t> packet) {
    auto locked = co_await ingress.acquire();
    if (!locked) co_return false;
    auto sent = co_await stack->sink().send(std::move(packet));
    co_return sent.has_value();
  }

  rt::Task<bool> start(int tun_fd, std::vector<IpAddr> servers, TcpCapacity capacity = TcpCapacity{.ceiling = 128}) {
    admission = GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                           HomePasswordAccess::disabled(), lease_clock ? *lease_clock : rt::clock());
    lease = admission::fixtures::classic_lease(admission::fixtures::identity(1), 2, 0, admission->now_milliseconds());
    co_await admission::fixtures::admit(*admission, lease);
    tasks.push_back(rt::spawn(keep_lease(admission, lease, cancellation)).abort_handle());
    auto adopted = rt::AsyncFd::adopt(tun_fd);
    if (!adopted) co_return false;
    tun.emplace(std::move(*adopted));
    const std::size_t socket_count = tcp_stack_sockets(capacity.ceiling);
    auto pool =
        netstack_brastack::tcp::socket_pool::TcpSocketPool::create(socket_count, 1, socket_count, socket_count);
    if (!pool) co_return false;
    auto leased = pool->try_lease();
    if (!leased) co_return false;
    sockets.emplace(*leased);
    netstack_brastack::stack::StackBuilder builder;
    builder.enable_tcp(true)
        .tcp_socket_lease(std::move(*leased))
        .tcp_queue_capacity(std::min<std::size_t>(capacity.ceiling, 512))
        .tcp_socket_limit(socket_count)
        .device_mtu(1500)
        .stream_buffer_capacities(TCP_STAGING_BYTES, TCP_STAGING_BYTES)
        .socket_buffer_capacities(TCP_RECEIVE_WINDOW_BYTES, TCP_SEND_WINDOW_BYTES);
    if (orphan_closed_window) {
      builder.orphan_limits(*orphan_closed_window, brastack::socket::tcp::ORPHAN_FIN_WAIT_2_LIMIT);
    }
    if (silent_peer_limit) builder.silent_peer_limit(*silent_peer_limit);
    auto built = std::move(builder).build();
    if (!built || !built->runner || !built->listener) co_return false;
    stack.emplace(std::move(built->stack));
    tasks.push_back(rt::spawn(std::move(*built->runner)).abort_handle());
    tasks.push_back(
        rt::spawn(pump_tun_to_stack(&*tun, &stack->sink(), ingress, &lost_from_device)).abort_handle());
    tasks.push_back(rt::spawn(pump_stack_to_tun(&stack->stream(), &*tun, &lost_to_device)).abort_handle());
    TcpEgressOptions options{
        .dns_servers = std::make_shared<const std::vector<IpAddr>>(std::move(servers)),
        .capacity = capacity,
        .admission = admission,
        .cancellation = cancellation,
        .leases = leases,
    };
    tasks.push_back(rt::spawn(forward_tcp(std::move(*built->listener), std::move(options))).abort_handle());
    co_return true;
  }
  ~TcpRig() {
    cancellation.cancel();
    for (auto& task : tasks) task.abort();
  }
};

// A classic lease for 10.77.0.`octet`, renewed until the rig ends; its address is not the
// device namespace's unless the test gave the namespace that address too, else the stack's
// answers to its crafted packets go nowhere.
inline rt::Task<admission::ClientLeaseHandle> admit_other_device(TcpRig& rig, std::uint8_t octet) {
  auto lease = admission::fixtures::classic_lease(admission::fixtures::identity(octet), octet, octet - 2,
                                                  rig.admission->now_milliseconds());
  co_await admission::fixtures::admit(*rig.admission, lease);
  rig.tasks.push_back(rt::spawn(keep_lease(rig.admission, lease, rig.cancellation)).abort_handle());
  co_return lease;
}

// Whether the stack lets go of every socket within 20 s.
inline rt::Task<bool> holds_no_socket(const TcpRig& rig) {
  for (int pass = 0; pass < 2000 && rig.sockets->sockets_held() > 0; ++pass) co_await rt::sleep(10ms);
  co_return rig.sockets->sockets_held() == 0;
}

// How many of `count` fetches of 16 KiB from the device (from its address `from`, when given)
// come back whole, each connection giving up after `bound` without progress.
inline rt::Task<std::size_t> whole_fetches(const DeviceNamespace& device, SocketAddr echo, std::size_t count,
                                           std::chrono::seconds bound = std::chrono::seconds(30),
                                           std::optional<IpAddr> from = std::nullopt) {
  std::size_t whole = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto bytes = pattern(16 << 10, i);
    auto fetch = [echo, bytes, bound, from] {
      return kernel_exchange(kernel_connect(echo, from, bound), bytes).received == bytes;
    };
    whole += co_await in_device(device, std::move(fetch)) ? 1 : 0;
  }
  co_return whole;
}

// A TCP segment from `from` to `to` in an IPv4 packet, checksums filled.
inline std::vector<std::uint8_t> tcp_packet(const SocketAddr& from, const SocketAddr& to, std::uint32_t seq,
                                     std::uint32_t ack, std::uint8_t flags) {
  std::vector<std::uint8_t> packet(40, 0);
  const auto put16 = [&](std::size_t at, std::uint32_t value) {
    packet[at] = static_cast<std::uint8_t>(value >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(value);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    put16(at, value >> 16);
    put16(at + 2, value & 0xffff);
  };
  packet[0] = 0x45;
  put16(2, 40);
  packet[8] = 64;
  packet[9] = 6;
  std::copy_n(from.ip.bytes().begin(), 4, packet.begin() + 12);
  std::copy_n(to.ip.bytes().begin(), 4, packet.begin() + 16);
  namespace checksum = brastack::wire::checksum;
  put16(10, static_cast<std::uint16_t>(~checksum::data(platform::ByteView(packet.data(), 20))));
  put16(20, from.port);
  put16(22, to.port);
  put32(24, seq);
  put32(28, ack);
  packet[32] = 5 << 4;
  packet[33] = flags;
  put16(34, 65535);
  const std::uint16_t pseudo = checksum::pseudo_header(netstack_brastack::to_wire(from.ip),
                                                       netstack_brastack::to_wire(to.ip),
                                                       brastack::wire::ip::PROTOCOL_TCP, 20);
  put16(36, static_cast<std::uint16_t>(
                ~checksum::combine(pseudo, checksum::data(platform::ByteView(packet.data() + 20, 20)))));
  return packet;
}

// The home network with an echo on its servers' addresses, the device namespace and its TUN.
struct TcpWorld {
  std::unique_ptr<home_lan::HomeLan> lan;
  std::unique_ptr<home_lan::ConnectionServer> echo_v4;
  std::unique_ptr<home_lan::ConnectionServer> echo_v6;
  std::unique_ptr<DeviceNamespace> device;
  int tun = -1;
};

#define TCP_WORLD_START(world, ...)                                                                          \
  TEST_NEEDS_PRIVATE_NETWORK();                                                                              \
  HOME_LAN_START(world##_lan, home_lan::HomeLanOptions{.local_names = {}});                                  \
  TcpWorld world;                                                                                            \
  world.lan = std::move(world##_lan);                                                                        \
  world.echo_v4 = home_lan::TcpEcho::start(*world.lan, {world.lan->lan_ipv4(), 0});                          \
  world.echo_v6 = home_lan::TcpEcho::start(*world.lan, {world.lan->lan_ipv6(), 0});                          \
  ASSERT_TRUE(world.echo_v4 && world.echo_v6);                                                               \
  world.device = DeviceNamespace::create();                                                                  \
  ASSERT_TRUE(world.device);                                                                                 \
  world.tun = world.device->open_device(__VA_ARGS__);                                                        \
  if (world.tun < 0) GTEST_SKIP() << "the machine gives no TUN device"

}  // namespace mesh_vpn::userspace_gateway::tcp_egress_tests
