#pragma once
// The UDP egress tests' gateway: one admitted device (10.77.0.2, fd3a:51c8:92b4::2), a real
// user-space stack with the dispatcher behind it, and helpers for the test home network.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "../admission/admission_fixtures.hpp"
#include "home_lan/home_lan.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "userspace_gateway/udp_egress.hpp"

namespace mesh_vpn::userspace_gateway::udp_egress_tests {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using admission::GatewayAdmission;
using admission::password_access::HomePasswordAccess;
using home_lan::ScriptedDatagram;
using home_lan::ScriptedUdpResolver;
using home_lan::WireBytes;
using netstack_brastack::udp::Datagram;
using platform::net::IpAddr;
using platform::net::SocketAddr;

inline constexpr auto ARRIVES = 10s;  // generous: only a lost datagram takes this long
inline constexpr auto SILENCE = 300ms;  // how long "nothing came back" is watched for

inline const SocketAddr VIRTUAL_RESOLVER{IpAddr::v4(10, 77, 0, 1), 53};
inline const SocketAddr VIRTUAL_RESOLVER_V6{IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1}), 53};

inline SocketAddr device(std::uint16_t port, bool v6 = false) {
  return {v6 ? admission::fixtures::client_ipv6(2) : admission::fixtures::client_ipv4(2), port};
}

inline WireBytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder) != nullptr) ++count;
    ::closedir(folder);
  }
  return count;
}

// A socket bound in the home namespace at `address` (port 0: any), or -1.
inline int home_socket(const home_lan::HomeLan& lan, const SocketAddr& address) {
  const int fd = lan.open_home_socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const auto native = platform::net::to_native(address);
  if (::bind(fd, native.get(), native.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::unique_ptr<ScriptedUdpResolver> home_echo(const home_lan::HomeLan& lan, const IpAddr& address) {
  const int fd = home_socket(lan, {address, 0});
  if (fd < 0) return nullptr;
  return std::make_unique<ScriptedUdpResolver>(fd, [](const WireBytes& datagram, std::size_t) {
    return std::vector<ScriptedDatagram>{{datagram}};
  });
}

// A socket bound in the home namespace that never answers; the test reads what reaches it.
struct SilentDestination {
  int fd = -1;
  SocketAddr address;
  ~SilentDestination() {
    if (fd >= 0) ::close(fd);
  }
  // The next datagram and its sender, or nothing within `limit` (blocks the calling thread).
  std::optional<std::pair<WireBytes, SocketAddr>> take(std::chrono::milliseconds limit = ARRIVES) const {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    WireBytes buffer(65536);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return std::pair(std::move(buffer), *platform::net::from_native(*reinterpret_cast<sockaddr*>(&from)));
  }
  // The same without holding up the runtime the gateway runs on.
  rt::Task<std::optional<std::pair<WireBytes, SocketAddr>>> next(std::chrono::milliseconds limit = ARRIVES) const {
    const platform::Instant deadline = rt::now() + limit;
    for (;;) {
      auto got = take(0ms);
      if (got || rt::now() >= deadline) co_return got;
      co_await rt::sleep(2ms);
    }
  }
};

inline std::unique_ptr<SilentDestination> silent_destination(const home_lan::HomeLan& lan) {
  auto destination = std::make_unique<SilentDestination>();
  destination->fd = home_socket(lan, {lan.lan_ipv4(), 0});
  if (destination->fd < 0) return nullptr;
  // Room for every flow's datagram of the capacity test at once.
  const int room = 8 << 20;
  if (::setsockopt(destination->fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    (void)::setsockopt(destination->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(destination->fd, reinterpret_cast<sockaddr*>(&local), &length);
  destination->address = *platform::net::from_native(*reinterpret_cast<sockaddr*>(&local));
  return destination;
}

inline bool logged(test_support::CapturedLog& log, std::string_view line) {
  const auto lines = log.lines();
  return std::ranges::any_of(lines, [&](const std::string& each) { return each.starts_with(line); });
}

// A gateway with one admitted device (10.77.0.2, fd3a:51c8:92b4::2): its stack, the
// dispatcher, and the device's side of the stack's packet pipe.
struct EgressRig {
  std::shared_ptr<GatewayAdmission> admission;
  admission::ClientLeaseHandle lease;
  std::optional<netstack_brastack::stack::Stack> stack;
  rt::CancellationToken cancellation;
  std::shared_ptr<std::atomic<bool>> ipv6_egress = std::make_shared<std::atomic<bool>>(true);
  std::optional<rt::JoinHandle<void>> dispatcher;

  // The lease clock is the runtime's unless given: a manual one keeps the lease alive across
  // the virtual minutes of the idle tests. The devices' places are the gateway's own unless given.
  rt::Task<void> start(std::vector<IpAddr> servers, LocalDnsResolver local_dns = {},
                       const platform::Clock* lease_clock = nullptr, std::shared_ptr<EgressLeases> leases = nullptr) {
    admission = GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                           HomePasswordAccess::disabled(), lease_clock ? *lease_clock : rt::clock());
    lease = admission::fixtures::classic_lease(admission::fixtures::identity(1), 2, 0, admission->now_milliseconds());
    co_await admission::fixtures::admit(*admission, lease);
    // No stack filter: the gateway's own egress filter alone decides.
    netstack_brastack::stack::StackBuilder builder;
    builder.ip_filters(netstack_brastack::filter::IpFilters()).enable_udp(true);
    auto built = std::move(builder).build();
    EXPECT_TRUE(built.has_value());
    stack.emplace(std::move(built->stack));
    UdpEgressOptions options{
        .dns_servers = std::make_shared<const std::vector<IpAddr>>(std::move(servers)),
        .ipv6_egress = ipv6_egress,
        .admission = admission,
        .cancellation = cancellation,
        .mtu = 1500,
        .local_dns = std::move(local_dns),
        .leases = std::move(leases),
    };
    dispatcher.emplace(rt::spawn(forward_udp(std::move(*built->udp), std::move(options))));
  }
  ~EgressRig() { cancellation.cancel(); }

  // Another admitted device: 10.77.0.`octet`, fd3a:51c8:92b4::`octet`.
  rt::Task<void> admit_device(std::uint8_t octet) {
    auto other = admission::fixtures::classic_lease(admission::fixtures::identity(octet), octet, octet,
                                                    admission->now_milliseconds());
    co_await admission::fixtures::admit(*admission, other);
  }

  rt::Task<void> send(SocketAddr from, SocketAddr to, WireBytes payload) {
    auto packet = netstack_brastack::udp::WriteHalf::build(payload, from, to);
    EXPECT_TRUE(packet.has_value());
    auto sending = stack->sink().send(std::move(*packet));
    auto sent = co_await std::move(sending);
    EXPECT_TRUE(sent.has_value());
  }
  // The next datagram towards the device, or nothing within `limit`.
  rt::Task<std::optional<Datagram>> receive(platform::Duration limit = ARRIVES) {
    auto next = stack->stream().next();
    auto packet = co_await rt::timeout(limit, std::move(next));
    if (!packet || !*packet) co_return std::nullopt;
    co_return netstack_brastack::udp::ReadHalf::decode(**packet);
  }
  // The next datagram towards `to`, passing over those towards other devices, or nothing
  // within `limit`.
  rt::Task<std::optional<Datagram>> receive_towards(SocketAddr to, platform::Duration limit = ARRIVES) {
    const platform::Instant deadline = rt::now() + limit;
    for (;;) {
      const platform::Instant now = rt::now();
      if (now >= deadline) co_return std::nullopt;
      auto got = co_await receive(deadline - now);
      if (!got || got->destination == to) co_return got;
    }
  }
};

}  // namespace mesh_vpn::userspace_gateway::udp_egress_tests
