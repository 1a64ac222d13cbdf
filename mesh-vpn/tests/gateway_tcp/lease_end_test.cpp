// The gateway's TCP egress when a device's lease ends, the kernel's TCP as the device: its
// connections in the gateway's stack end at once, live flows (the home keeps them open) and
// orphans (the device sent its FIN and the rest of the answer waits behind its closed window)
// alike, and connections still in their handshake. Each is reset towards the device and the home, and its socket and its place go back,
// instead of each waiting for the stack's own bounds (60 s, 120 s, two hours).

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "home_lan/connection_server.hpp"
#include "tcp_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "transfer_load.hpp"
#include "userspace_gateway/host_descriptors.hpp"

namespace mesh_vpn::userspace_gateway::tcp_egress_tests {
namespace lease_end_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t FLOWS = 8;
constexpr std::size_t CEILING = 64;
// How long the end may take on a loaded machine: far below every bound of the stack's own.
constexpr auto BOUND = std::chrono::seconds(10);
constexpr std::size_t REQUEST_BYTES = 16 << 10;
constexpr int SMALL_RECEIVE_BUFFER = 2048;

// The runtime's clock, which the test moves on past a lease's limit.
class MovableClock final : public platform::Clock {
 public:
  platform::Instant now() const override { return rt::clock().now() + shift(); }
  platform::SystemTime system_now() const override { return rt::clock().system_now() + shift(); }
  void advance(platform::Duration by) { shift_.fetch_add(by.count()); }

 private:
  platform::Duration shift() const { return platform::Duration(shift_.load()); }
  std::atomic<platform::Duration::rep> shift_{0};
};

enum class End { Revoked, Delisted, Expired };

const char* name(End end) {
  switch (end) {
    case End::Revoked: return "revoked";
    case End::Delisted: return "removed from the allowlist";
    case End::Expired: return "expired";
  }
  return "";
}

rt::Task<void> end_lease(TcpRig& rig, MovableClock& clock, End end) {
  switch (end) {
    case End::Revoked: rig.lease->revoke(); break;
    case End::Delisted: (void)co_await rig.admission->update_whitelist(true, {}); break;
    case End::Expired:
      clock.advance(std::chrono::milliseconds(admission::CLASSIC_LEASE_LIMIT_MS) + std::chrono::seconds(1));
      break;
  }
}

// The device's egress state, seen as the egress sees it.
struct Egress {
  std::shared_ptr<EgressLeases> leases;
  std::shared_ptr<EgressLease> device;
};

Egress egress_of(TcpRig& rig) {
  Egress egress;
  egress.leases = std::make_shared<EgressLeases>(
      host_descriptors::flow_descriptors(),
      EgressPlaces{.tcp_connections = CEILING, .tcp_waits_at_share = tcp_waits_at_share(CEILING)},
      rig.cancellation);
  rig.leases = egress.leases;
  return egress;
}

// What of the device's connections is left: in the stack, at the gate, on the device and on the
// home's side.
struct Left {
  std::size_t sockets = 0;
  std::size_t places = 0;
  std::size_t device_open = 0;
  std::size_t home_open = 0;
  bool none() const { return sockets == 0 && places == 0 && device_open == 0 && home_open == 0; }
};

// What is left once nothing is, or BOUND has passed; `home` counts the home's connections open.
template <class Home>
rt::Task<Left> left_after_end(const TcpRig& rig, const EgressLease& device, const std::vector<int>& fds, Home home) {
  const auto until = Clock::now() + BOUND;
  for (;;) {
    const Left left{rig.sockets->sockets_held(), device.flows->shared_places->held(), left_open(fds), home()};
    if (left.none() || Clock::now() >= until) co_return left;
    co_await rt::sleep(20ms);
  }
}

void report(const char* what, const Left& left, double seconds) {
  std::printf("%s: after %.2f s, of %zu connections: %zu sockets in the stack, %zu places, %zu open on the device, "
              "%zu open at the home\n",
              what, seconds, FLOWS, left.sockets, left.places, left.device_open, left.home_open);
}

// FLOWS connections to `to`, each left open.
std::vector<int> open_flows(const SocketAddr& to) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < FLOWS; ++i) fds.push_back(kernel_connect(to));
  return fds;
}

// FLOWS connections to `to` that each send a request and their FIN with a small receive buffer
// and never read: once the home has answered and closed, each is an orphan in the stack.
std::vector<int> open_orphans(const SocketAddr& to) {
  const auto request = pattern(REQUEST_BYTES, 3);
  const auto remote = platform::net::to_native(to);
  std::vector<int> fds;
  for (std::size_t i = 0; i < FLOWS; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Before connecting, so that the window scale announced fits the buffer.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SMALL_RECEIVE_BUFFER, sizeof SMALL_RECEIVE_BUFFER);
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd, remote.get(), remote.length) != 0 ||
        !transfer_load::send_all(fd, request.data(), request.size()) || ::shutdown(fd, SHUT_WR) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

TEST(GatewayTcpLeaseEnd, ALeaseThatEndsResetsItsDevicesLiveFlowsAtOnceAndGivesBackTheirSocketsAndPlaces) {
  TCP_WORLD_START(world);
  ::close(world.tun);  // each case opens the device anew
  const auto holding = home_lan::ConnectionServer::holding(*world.lan);
  ASSERT_TRUE(holding);
  for (const End end : {End::Revoked, End::Delisted, End::Expired}) {
    SCOPED_TRACE(name(end));
    const int tun = world.device->open_device();
    ASSERT_GE(tun, 0);
    const std::size_t accepted_before = holding->accepted();
    std::vector<int> fds;
    test_support::run_current_thread([&]() -> rt::Task<void> {
      MovableClock clock;
      TcpRig rig;
      rig.lease_clock = &clock;
      const Egress egress = egress_of(rig);
      const bool started = co_await rig.start(tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()),
                                              TcpCapacity{.ceiling = CEILING});
      CO_ASSERT_TRUE(started);
      const std::shared_ptr<EgressLease> device = egress.leases->of(rig.lease);
      auto opening = [to = holding->address()] { return open_flows(to); };
      fds = co_await in_device(*world.device, std::move(opening));
      CO_ASSERT_EQ(std::count(fds.begin(), fds.end(), -1), 0);
      // Every flow reached the home, which keeps it open.
      for (int i = 0; i < 2000 && holding->accepted() < accepted_before + FLOWS; ++i) co_await rt::sleep(10ms);
      CO_ASSERT_EQ(holding->accepted(), accepted_before + FLOWS);
      CO_ASSERT_EQ(device->flows->shared_places->held(), FLOWS);
      const std::size_t closed_before = holding->closed();
      const auto ended_at = Clock::now();
      co_await end_lease(rig, clock, end);
      auto home_open = [&holding, closed_before] { return FLOWS - (holding->closed() - closed_before); };
      const Left left = co_await left_after_end(rig, *device, fds, home_open);
      report(name(end), left, std::chrono::duration<double>(Clock::now() - ended_at).count());
      EXPECT_EQ(left.sockets, 0u);
      EXPECT_EQ(left.places, 0u);
      EXPECT_EQ(left.device_open, 0u) << "the device's connections are reset";
      EXPECT_EQ(left.home_open, 0u) << "the home's connections are reset, as the device's end is not a whole one";
    });
    for (const int fd : fds) ::close(fd);
  }
}

TEST(GatewayTcpLeaseEnd, ALeaseThatEndsGivesBackItsDevicesOrphansAtOnce) {
  TCP_WORLD_START(world);
  const SocketAddr echo = world.echo_v4->address();
  std::vector<int> fds;
  test_support::run_current_thread([&]() -> rt::Task<void> {
    MovableClock clock;
    TcpRig rig;
    const Egress egress = egress_of(rig);
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()),
                                            TcpCapacity{.ceiling = CEILING});
    CO_ASSERT_TRUE(started);
    const std::shared_ptr<EgressLease> device = egress.leases->of(rig.lease);
    auto opening = [echo] { return open_orphans(echo); };
    fds = co_await in_device(*world.device, std::move(opening));
    CO_ASSERT_EQ(fds.size(), FLOWS);
    // The home has answered and closed every one: the flows are over, their sockets orphans that
    // keep their places.
    for (int i = 0; i < 2000 && world.echo_v4->closed() < FLOWS; ++i) co_await rt::sleep(10ms);
    CO_ASSERT_EQ(world.echo_v4->closed(), FLOWS);
    CO_ASSERT_EQ(rig.sockets->sockets_held(), FLOWS);
    CO_ASSERT_EQ(device->flows->shared_places->held(), FLOWS);
    const auto ended_at = Clock::now();
    co_await end_lease(rig, clock, End::Revoked);
    const Left left = co_await left_after_end(rig, *device, fds, [] { return std::size_t{0}; });
    report("orphans, revoked", left, std::chrono::duration<double>(Clock::now() - ended_at).count());
    EXPECT_EQ(left.sockets, 0u);
    EXPECT_EQ(left.places, 0u);
    EXPECT_EQ(left.device_open, 0u) << "the device's orphans are reset";
  });
  for (const int fd : fds) ::close(fd);
}

TEST(GatewayTcpLeaseEnd, ALeaseThatEndsGivesBackItsDevicesHalfOpenConnectionsAtOnce) {
  TCP_WORLD_START(world);
  const auto holding = home_lan::ConnectionServer::holding(*world.lan);
  ASSERT_TRUE(holding);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    const Egress egress = egress_of(rig);
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()),
                                            TcpCapacity{.ceiling = CEILING});
    CO_ASSERT_TRUE(started);
    // 10.77.0.3 is not the device namespace's: the stack's answers to its SYNs go nowhere, and
    // its connections never leave the handshake, while their flows reach the home.
    const admission::ClientLeaseHandle lease = co_await admit_other_device(rig, 3);
    const std::shared_ptr<EgressLease> device = egress.leases->of(lease);
    for (std::size_t i = 0; i < FLOWS; ++i) {
      const SocketAddr port{IpAddr::v4(10, 77, 0, 3), static_cast<std::uint16_t>(40'000 + i)};
      CO_ASSERT_TRUE(co_await rig.inject(tcp_packet(port, holding->address(), 1000, 0, 0x02)));
    }
    for (int i = 0; i < 2000 && holding->accepted() < FLOWS; ++i) co_await rt::sleep(10ms);
    CO_ASSERT_EQ(holding->accepted(), FLOWS);
    CO_ASSERT_EQ(rig.sockets->sockets_held(), FLOWS);
    CO_ASSERT_EQ(device->flows->shared_places->held(), FLOWS);
    const auto ended_at = Clock::now();
    lease->revoke();
    auto home_open = [&holding] { return FLOWS - holding->closed(); };
    const Left left = co_await left_after_end(rig, *device, {}, home_open);
    report("half-open, revoked", left, std::chrono::duration<double>(Clock::now() - ended_at).count());
    EXPECT_EQ(left.sockets, 0u);
    EXPECT_EQ(left.places, 0u);
    EXPECT_EQ(left.home_open, 0u);
  });
}

}  // namespace
}  // namespace lease_end_test
}  // namespace mesh_vpn::userspace_gateway::tcp_egress_tests
