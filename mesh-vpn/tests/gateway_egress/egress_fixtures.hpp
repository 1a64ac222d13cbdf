#pragma once
// The UDP egress tests' gateway: one admitted device (10.77.0.2, fd3a:51c8:92b4::2), a real
// user-space stack with the dispatcher behind it, and helpers for the test home network.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "../admission/admission_fixtures.hpp"
#include "home_lan/home_lan.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/join_handle.hpp"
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

// A device that opens a new UDP session for each exchange (a resolver with a fresh source port
// per query, say) beside a long-lived two-way session of its own (a call, a game) to the same
// echo: what each got back.
struct BurstOutcome {
  std::size_t opened = 0;
  std::set<std::uint16_t> answered;  // the device ports of the new sessions answered
  std::size_t live_sent = 0;
  std::size_t live_answered = 0;
};

// The device's side of a gateway path: a datagram on its way in, and the next one towards the
// device (none within a limit of the path's own).
using SendDatagram = std::function<rt::Task<void>(SocketAddr from, SocketAddr to, WireBytes payload)>;
using ReceiveDatagram = std::function<rt::Task<std::optional<Datagram>>()>;

inline constexpr std::uint16_t LIVE_PORT = 50'000;
inline constexpr std::uint16_t FIRST_BURST_PORT = 20'000;

// Records what reaches the device until aborted.
inline rt::Task<void> collect_answers(ReceiveDatagram receive, std::shared_ptr<BurstOutcome> outcome) {
  for (;;) {
    auto datagram = co_await receive();
    if (!datagram) continue;
    if (datagram->destination.port == LIVE_PORT) {
      ++outcome->live_answered;
    } else {
      outcome->answered.insert(datagram->destination.port);
    }
  }
}

// Whether `done` holds within ARRIVES.
inline rt::Task<bool> eventually(std::function<bool()> done) {
  const platform::Instant deadline = rt::now() + ARRIVES;
  while (!done()) {
    if (rt::now() >= deadline) co_return false;
    co_await rt::sleep(2ms);
  }
  co_return true;
}

// `sessions` new sessions from ports of their own at 50 a second (never more than `share` / 2
// unanswered, so that a loaded machine slows the rate rather than outruns the answers), each
// carrying one datagram to `echo`; beside them the long-lived session, after two exchanges,
// sends one a second.
inline rt::Task<BurstOutcome> burst_beside_a_live_session(SendDatagram send, ReceiveDatagram receive,
                                                          std::function<SocketAddr(std::uint16_t)> device_port,
                                                          SocketAddr echo, std::size_t sessions, std::size_t share) {
  auto outcome = std::make_shared<BurstOutcome>();
  rt::AbortOnDropHandle<void> collecting(rt::spawn(collect_answers(std::move(receive), outcome)));
  const SocketAddr live = device_port(LIVE_PORT);
  // (Each payload made before its send: g++ 12 cannot keep a temporary in a co_await.)
  const auto live_exchange = [&]() -> rt::Task<bool> {
    WireBytes payload = bytes_of("live");
    co_await send(live, echo, std::move(payload));
    const std::size_t sent = ++outcome->live_sent;
    co_return co_await eventually([&] { return outcome->live_answered >= sent; });
  };
  for (int k = 0; k < 2; ++k) {
    const bool answered = co_await live_exchange();
    EXPECT_TRUE(answered);
  }
  for (std::size_t k = 0; k < sessions; ++k) {
    if (k % 50 == 49) {
      WireBytes payload = bytes_of("live");
      co_await send(live, echo, std::move(payload));
      ++outcome->live_sent;
    }
    const bool room = co_await eventually([&] { return outcome->answered.size() + share / 2 > k; });
    EXPECT_TRUE(room) << "unanswered sessions before session " << k;
    if (!room) break;
    WireBytes payload = bytes_of("once");
    co_await send(device_port(static_cast<std::uint16_t>(FIRST_BURST_PORT + k)), echo, std::move(payload));
    ++outcome->opened;
    co_await rt::sleep(20ms);
  }
  const bool answered = co_await live_exchange();
  EXPECT_TRUE(answered);
  (void)co_await eventually([&] { return outcome->answered.size() >= sessions; });
  co_return *outcome;
}

// The host ports the echo heard the long-lived session from: one while it lives.
inline std::set<std::uint16_t> live_host_ports(const ScriptedUdpResolver& echo) {
  const auto queries = echo.queries();
  const auto senders = echo.senders();
  std::set<std::uint16_t> ports;
  for (std::size_t k = 0; k < queries.size() && k < senders.size(); ++k) {
    if (queries[k] == bytes_of("live")) ports.insert(senders[k].port);
  }
  return ports;
}

}  // namespace mesh_vpn::userspace_gateway::udp_egress_tests
