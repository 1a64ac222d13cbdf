// The Linux kernel's TCP as a device with two connections through a TUN device: one whose
// application stops reading, its window closed on data the stack still holds for it, and one
// that reads. What waits behind the closed window is not in the network: the device's send
// budget, which bounds what is, keeps the other connection moving.

#include <arpa/inet.h>
#include <linux/tcp.h>  // the kernel's tcp_info
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../support/kernel_peer.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_budget_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;

constexpr int STALLED_RECEIVE_BUFFER = 2048;
constexpr std::size_t ANSWER_BYTES = 4 << 20;

struct DeviceResult {
  std::string error;
  std::uint64_t read = 0;  // by the connection that reads
};

// Opens the stalled connection, gives the stack a moment to fill it, then reads the other to
// its end (or for at most a minute, without a byte coming).
DeviceResult run_device() {
  DeviceResult result;
  const int stalled = connect_to_stack(false, result.error, STALLED_RECEIVE_BUFFER);
  if (stalled < 0) return result;
  // The stalled connection's answer reaches it first.
  for (int tries = 0; tries < 6000; ++tries) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(stalled, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_bytes_received > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int reading = connect_to_stack(false, result.error);
  if (reading >= 0) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(reading, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      result.read += static_cast<std::uint64_t>(n);
    }
    ::close(reading);
  }
  ::close(stalled);
  return result;
}

// Every connection gets the same answer and an orderly end.
Task<void> answer(TcpStream stream, const std::vector<std::uint8_t>* bytes) {
  auto writing = stream.write_all(*bytes);
  const auto written = co_await std::move(writing);
  if (!written) co_return;
  auto closing = stream.shutdown();
  co_await std::move(closing);
}

Task<void> serve(netstack_brastack::tcp::TcpListener* listener, const std::vector<std::uint8_t>* bytes) {
  while (auto stream = co_await listener->accept()) rt::spawn(answer(std::move(*stream), bytes)).detach();
}

Task<void> stalled_beside_reading() {
  auto tun = client_tun("tun0");
  CO_ASSERT_TRUE(tun);
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  CleanPath path(&*tun, built.stack);
  const std::vector<std::uint8_t> bytes(ANSWER_BYTES, 'a');
  auto server = rt::spawn(serve(&*built.listener, &bytes));

  auto job = rt::spawn_blocking([] { return run_device(); });
  auto device = co_await rt::timeout(std::chrono::seconds(120), std::move(job));
  CO_ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->error, "");
  EXPECT_EQ((*device)->read, ANSWER_BYTES);
  server.abort();
  runner.abort();
}

TEST(KernelBudget, AConnectionWhoseDeviceStopsReadingLeavesItsOtherConnectionsMoving) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(stalled_beside_reading());
}

}  // namespace kernel_budget_test
}  // namespace netstack_test
