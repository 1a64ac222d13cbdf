// The Linux kernel's TCP as devices whose link goes away: each connects through a TUN device
// and sends its request and its FIN; then the link loses every packet either way while the
// stack's side answers and lets go. The devices acknowledge nothing of the answers, so no
// rule that waits for a closed window or for the devices' FIN applies, and the stack sends
// them again and again; still every orphan is given up within the orphan bound, and its
// socket goes back to the stack's lease.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/kernel_peer.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "netstack_brastack/tcp/socket_pool.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_silent_peer_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpListener;
using netstack_brastack::tcp::TcpStream;
using netstack_brastack::tcp::socket_pool::TcpSocketPool;
using platform::runtime::Task;
using Clock = std::chrono::steady_clock;

// Within one device's send budget, so that every answer is taken in full.
constexpr std::size_t CONNECTIONS = 8;
constexpr std::size_t ANSWER_BYTES = 16 * 1024;
// The orphan bound this test gives the stack instead of its 120 s, and the time the stack may
// take beyond it to give the socket back.
constexpr auto ORPHAN_LIMIT = std::chrono::seconds(10);
constexpr auto GRACE = std::chrono::seconds(5);
constexpr auto WAIT_BOUND = std::chrono::seconds(60);

// The kernel devices' sockets, each with its request and its FIN sent, closed when done.
struct Devices {
  std::vector<int> fds;
  std::string error;
  Devices() = default;
  Devices(Devices&& other) noexcept : fds(std::move(other.fds)), error(std::move(other.error)) {
    other.fds.clear();
  }
  Devices& operator=(Devices&&) = delete;
  ~Devices() {
    for (const int fd : fds) ::close(fd);
  }
};

Devices connect_devices() {
  Devices devices;
  static constexpr char REQUEST[] = "GET / HTTP/1.0\r\n\r\n";
  for (std::size_t i = 0; i < CONNECTIONS; ++i) {
    const int fd = connect_to_stack(false, devices.error);
    if (fd < 0) break;
    devices.fds.push_back(fd);
    if (::send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof REQUEST - 1) ||
        ::shutdown(fd, SHUT_WR) != 0) {
      devices.error = std::string("send: ") + std::strerror(errno);
      break;
    }
  }
  return devices;
}

// The stack's side: each connection's request, read to the device's FIN.
Task<void> read_requests(TcpListener* listener, std::vector<TcpStream>* streams) {
  std::vector<std::uint8_t> buffer(512);
  while (streams->size() < CONNECTIONS) {
    auto stream = co_await listener->accept();
    if (!stream) co_return;
    while ((co_await stream->read(buffer)).value_or(0) > 0) {
    }
    streams->push_back(std::move(*stream));
  }
}

Task<void> devices_whose_link_goes() {
  auto tun = client_tun("tun0");
  CO_ASSERT_TRUE(tun);
  auto pool = TcpSocketPool::create(64, 1, 32, 64);
  CO_ASSERT_TRUE(pool);
  auto lease = pool->try_lease();
  CO_ASSERT_TRUE(lease);

  const auto limit = brastack::time::Duration::from_secs(ORPHAN_LIMIT.count());
  auto built = build_stack(
      std::move(StackBuilder().device_mtu(1500).tcp_socket_lease(*lease).orphan_limits(limit, limit)));
  auto runner = rt::spawn(std::move(*built.runner));
  CleanPath path(&*tun, built.stack);

  auto job = rt::spawn_blocking([] { return connect_devices(); });
  std::vector<TcpStream> streams;
  const bool read =
      static_cast<bool>(co_await rt::timeout(WAIT_BOUND, read_requests(&*built.listener, &streams)));
  auto devices = co_await rt::timeout(WAIT_BOUND, std::move(job));
  CO_ASSERT_TRUE(devices && *devices);
  const Devices& connected = **devices;
  EXPECT_EQ(connected.error, "");
  CO_ASSERT_TRUE(read);
  CO_ASSERT_EQ(streams.size(), CONNECTIONS);
  CO_ASSERT_EQ(lease->sockets_held(), CONNECTIONS);

  // The devices' link goes; the stack answers each and lets go.
  path.inbound.cut = true;
  path.outbound.cut = true;
  const std::vector<std::uint8_t> answer(ANSWER_BYTES, 'a');
  for (TcpStream& stream : streams) {
    auto written = co_await rt::timeout(WAIT_BOUND, stream.write_all(answer));
    EXPECT_TRUE(written && *written);
  }
  streams.clear();
  const auto orphaned = Clock::now();
  while (lease->sockets_held() > 0 && Clock::now() < orphaned + 4 * ORPHAN_LIMIT) {
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
  const auto waited = Clock::now() - orphaned;
  const std::uint64_t held = lease->sockets_held();
  std::printf(
      "%zu of %zu sockets given back %.1f s after their connections were orphaned; %llu stack packets lost\n",
      static_cast<std::size_t>(CONNECTIONS - held), CONNECTIONS,
      std::chrono::duration<double>(waited).count(), static_cast<unsigned long long>(path.outbound.lost));
  EXPECT_EQ(held, 0u);
  EXPECT_LE(waited, ORPHAN_LIMIT + GRACE);
  runner.abort();
}

TEST(KernelSilentPeer, EveryOrphanOfADeviceWhoseLinkWentIsGivenUpWithinTheOrphanBound) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(devices_whose_link_goes());
}

}  // namespace kernel_silent_peer_test
}  // namespace netstack_test
