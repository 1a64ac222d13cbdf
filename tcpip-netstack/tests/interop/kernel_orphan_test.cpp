// The Linux kernel's TCP as devices that never read: each connects through a TUN device with
// a small receive buffer and sends its FIN first; the stack's side answers with more than
// that buffer holds and lets go. The kernel takes what its buffer holds and keeps its window
// closed on the rest, answering every probe. What the closed windows hold back takes no room
// in the device's send budget, so every answer reaches its window at once, and every orphan is
// given up within the closed-window bound of the connections' opening.

#include <arpa/inet.h>
#include <linux/tcp.h>  // the kernel's tcp_info
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../support/kernel_peer.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "brastack/socket/tcp.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_orphan_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CONNECTIONS = 64;
constexpr std::size_t ANSWER_BYTES = 24 * 1024;
constexpr int DEVICE_RECEIVE_BUFFER = 2048;
// The bound this test gives the stack instead of its 120 s, and the time the stack may take
// beyond it to say so.
constexpr auto CLOSED_WINDOW_LIMIT = std::chrono::seconds(10);
constexpr auto GRACE = std::chrono::seconds(5);
// The kernel's CLOSED state in tcp_info (TCP_CLOSE), which a reset leaves a socket in.
constexpr std::uint8_t KERNEL_TCP_CLOSE = 7;

// A kernel socket connected to the stack with a small receive buffer, its FIN sent; -1 and
// why not on failure.
int connect_never_reading(std::string& error) {
  const int fd = connect_to_stack(false, error, DEVICE_RECEIVE_BUFFER);
  if (fd >= 0 && ::shutdown(fd, SHUT_WR) != 0) {
    error = std::string("shutdown: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// One kernel device's connection: the payload it has taken, when it took the last of it
// (its window closed then, as it never reads), and when the stack gave the connection up.
struct DeviceConnection {
  int fd = -1;
  std::uint64_t received = 0;
  std::optional<Clock::time_point> closed_at = std::nullopt;
  std::optional<Clock::time_point> given_up_at = std::nullopt;
};

// What the kernel devices saw: how many connections the stack gave up within the bound (and
// its grace) of their windows closing, and the longest any waited.
struct DevicesResult {
  std::string error;
  std::size_t in_time = 0;
  std::size_t given_up = 0;
  Clock::duration longest{};
  Clock::duration last{};  // from the connections' opening to the last one given up
};

// Opens the connections, then watches each until the stack gives it up or the wait ends.
DevicesResult run_devices() {
  DevicesResult result;
  std::vector<DeviceConnection> connections;
  for (std::size_t i = 0; i < CONNECTIONS && result.error.empty(); ++i) {
    if (const int fd = connect_never_reading(result.error); fd >= 0)
      connections.push_back(DeviceConnection{.fd = fd});
  }
  const auto started = Clock::now();
  const auto until = started + 6 * CLOSED_WINDOW_LIMIT;
  while (result.error.empty() && Clock::now() < until) {
    std::size_t open = 0;
    for (DeviceConnection& connection : connections) {
      if (connection.given_up_at) continue;
      tcp_info info{};
      socklen_t length = sizeof info;
      if (::getsockopt(connection.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        result.error = std::string("TCP_INFO: ") + std::strerror(errno);
        break;
      }
      const auto now = Clock::now();
      if (info.tcpi_state == KERNEL_TCP_CLOSE) {
        connection.given_up_at = now;
        continue;
      }
      ++open;
      if (info.tcpi_bytes_received > connection.received) {
        connection.received = info.tcpi_bytes_received;
        connection.closed_at = now;
      }
    }
    if (open == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const DeviceConnection& connection : connections) {
    ::close(connection.fd);
    if (!connection.given_up_at || !connection.closed_at) continue;
    ++result.given_up;
    const auto waited = *connection.given_up_at - *connection.closed_at;
    result.longest = std::max(result.longest, waited);
    result.last = std::max(result.last, *connection.given_up_at - started);
    if (waited <= CLOSED_WINDOW_LIMIT + GRACE) ++result.in_time;
  }
  return result;
}

// The stack's side: reads to the device's FIN, answers and lets go of the stream.
Task<void> answer_and_let_go(TcpStream stream, const std::vector<std::uint8_t>* answer) {
  std::vector<std::uint8_t> buffer(512);
  while ((co_await stream.read(buffer)).value_or(0) > 0) {
  }
  (void)co_await stream.write_all(*answer);
}

Task<void> serve(netstack_brastack::tcp::TcpListener* listener, const std::vector<std::uint8_t>* answer) {
  while (auto stream = co_await listener->accept())
    rt::spawn(answer_and_let_go(std::move(*stream), answer)).detach();
}

Task<void> never_reading_devices() {
  auto tun = client_tun("tun0");
  CO_ASSERT_TRUE(tun);

  const auto limit = brastack::time::Duration::from_secs(CLOSED_WINDOW_LIMIT.count());
  auto built = build_stack(std::move(
      StackBuilder().device_mtu(1500).orphan_limits(limit, brastack::socket::tcp::ORPHAN_FIN_WAIT_2_LIMIT)));
  auto runner = rt::spawn(std::move(*built.runner));
  CleanPath path(&*tun, built.stack);
  const std::vector<std::uint8_t> answer(ANSWER_BYTES, 'a');
  auto server = rt::spawn(serve(&*built.listener, &answer));

  auto job = rt::spawn_blocking([] { return run_devices(); });
  auto devices = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
  CO_ASSERT_TRUE(devices && *devices);
  const DevicesResult& result = **devices;
  EXPECT_EQ(result.error, "");
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("%zu of %zu orphans given up within %.0f s of their windows closing, %zu in all;",
              result.in_time, CONNECTIONS, seconds(CLOSED_WINDOW_LIMIT + GRACE), result.given_up);
  std::printf(" the longest waited %.1f s, the last %.1f s after the connections opened\n",
              seconds(result.longest), seconds(result.last));
  EXPECT_EQ(result.in_time, CONNECTIONS);
  EXPECT_LE(result.last, CLOSED_WINDOW_LIMIT + GRACE);
  server.abort();
  runner.abort();
}

TEST(KernelOrphan, EveryOrphanOfADeviceThatNeverReadsIsGivenUpWithinTheClosedWindowBound) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(never_reading_devices());
}

}  // namespace kernel_orphan_test
}  // namespace netstack_test
