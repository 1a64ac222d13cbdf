// The gateway's TCP egress when a device goes silent while its lease lives on (its link cut,
// a path that passes the tunnel's small packets and not full-size ones, a system that stopped
// answering while its tunnel app renews), the kernel's TCP as the device: it holds downloads
// from the home, more than its send allowance carries at once, and then its link goes. Every
// one of its connections is given up at the stack's bound for a peer that takes nothing
// (shorter here than its five minutes), those whose data waited behind the allowance with
// nothing of it sent as much as those whose re-sends went unanswered, and their sockets go
// back to the stack.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "home_lan/connection_server.hpp"
#include "tcp_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::tcp_egress_tests {
namespace silent_device_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t DOWNLOADS = 32;
// The stack's bound for a peer that takes nothing in this test, and what giving the sockets
// back may take beyond it on a loaded machine: a re-send is due an RTO after the link went.
constexpr auto SILENT_LIMIT = std::chrono::seconds(10);
constexpr auto GRACE = std::chrono::seconds(5);
// What every download has brought before the link goes, and how long that may take.
constexpr std::size_t STARTED_BYTES = 256 << 10;
constexpr auto STARTING = std::chrono::seconds(60);

// The home's side of a download: it sends until the connection ends.
void serve_download(int fd) {
  const timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const std::vector<std::uint8_t> chunk(64 << 10, 0x5a);
  while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
}

// The device's side: its connections, each read as fast as its data comes by one thread
// until the end, which closes them.
class DeviceDownloads {
 public:
  explicit DeviceDownloads(std::vector<int> fds) : fds_(std::move(fds)), received_(fds_.size()) {
    reader_ = std::thread([this] { read(); });
  }
  ~DeviceDownloads() {
    stop_ = true;
    reader_.join();
    for (const int fd : fds_) ::close(fd);
  }
  DeviceDownloads(const DeviceDownloads&) = delete;
  DeviceDownloads& operator=(const DeviceDownloads&) = delete;

  // How many downloads have brought at least `bytes`.
  std::size_t started(std::size_t bytes) const {
    std::size_t count = 0;
    for (const auto& received : received_) count += received.load() >= bytes ? 1 : 0;
    return count;
  }

 private:
  void read() {
    std::vector<pollfd> polls;
    for (const int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
    std::vector<std::uint8_t> buffer(64 << 10);
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0) continue;
        const ssize_t n = ::recv(polls[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          received_[i] += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          polls[i].fd = -1;  // ended: poll leaves it out
        }
      }
    }
  }

  std::vector<int> fds_;
  std::vector<std::atomic<std::size_t>> received_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

std::vector<int> open_downloads(const SocketAddr& home) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < DOWNLOADS; ++i) {
    const int fd = kernel_connect(home);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

TEST(GatewayTcpSilentDevice, EveryConnectionOfADeviceWhoseLinkWentIsGivenUpAtTheBound) {
  TCP_WORLD_START(world);
  const auto home =
      home_lan::ConnectionServer::start(*world.lan, {world.lan->lan_ipv4(), 0}, 64, serve_download);
  ASSERT_TRUE(home);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    rig.silent_peer_limit = brastack::time::Duration::from_secs(SILENT_LIMIT.count());
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()));
    CO_ASSERT_TRUE(started);
    auto opening = [to = home->address()] { return open_downloads(to); };
    std::vector<int> fds = co_await in_device(*world.device, std::move(opening));
    const std::size_t opened = fds.size();
    DeviceDownloads downloads(std::move(fds));
    CO_ASSERT_EQ(opened, DOWNLOADS);
    const auto starting = Clock::now();
    while (downloads.started(STARTED_BYTES) < DOWNLOADS && Clock::now() < starting + STARTING) {
      co_await rt::sleep(20ms);
    }
    CO_ASSERT_EQ(downloads.started(STARTED_BYTES), DOWNLOADS);
    CO_ASSERT_EQ(rig.sockets->sockets_held(), DOWNLOADS);

    // The link goes; the lease lives on.
    auto cutting = [] {
      return test_support::run_command(std::string("ip link set ") + DEVICE_TUN + " down");
    };
    CO_ASSERT_TRUE(co_await in_device(*world.device, std::move(cutting)));
    const auto cut = Clock::now();
    // Half the bound: a machine so loaded that the device's last data came a while before the
    // cut still keeps every connection this long.
    co_await rt::sleep(SILENT_LIMIT / 2);
    const std::uint64_t held_before_the_bound = rig.sockets->sockets_held();
    while (rig.sockets->sockets_held() > 0 && Clock::now() < cut + SILENT_LIMIT + GRACE) {
      co_await rt::sleep(20ms);
    }
    const std::uint64_t held = rig.sockets->sockets_held();
    std::printf("%zu of %zu connections given up %.1f s after the device's link went (bound %lld s)\n",
                static_cast<std::size_t>(DOWNLOADS - held), DOWNLOADS,
                std::chrono::duration<double>(Clock::now() - cut).count(),
                static_cast<long long>(SILENT_LIMIT.count()));
    EXPECT_EQ(held_before_the_bound, DOWNLOADS) << "none is given up long before the bound";
    EXPECT_EQ(held, 0u);
  });
}

}  // namespace
}  // namespace silent_device_test
}  // namespace mesh_vpn::userspace_gateway::tcp_egress_tests
