// The Linux kernel's TCP at the other end of a lossy or long path: what the kernel sends
// again into the stack at 5 % loss, measured beside what it sends again into another kernel
// through the same impairment, and what a lost tail costs the stack as a sender.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "../support/kernel_peer.hpp"
#include "../support/path_priority.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_lossy_path_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using platform::runtime::Task;

// Reads one connection to its end: whether it brought exactly `expected`.
bool read_exactly(int fd, const std::vector<std::uint8_t>& expected) {
  timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::vector<std::uint8_t> chunk(65536);
  std::size_t at = 0;
  bool same = true;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      same = same && n == 0;
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    same = same && at + got <= expected.size() && std::equal(chunk.begin(), chunk.begin() + n, expected.begin() + at);
    at += got;
  }
  return same && at == expected.size();
}

enum class Receiver { Stack, Kernel };

// An upload from a kernel client through `path`, into the stack (with the host's buffers) or
// into a kernel server: the payload bytes the kernel sent again per byte uploaded.
Task<std::optional<double>> upload(Receiver receiver, Impairment path, std::size_t size, int index) {
  test_support::CapturedLog quiet("off");
  const std::string device = "tunu" + std::to_string(index);
  auto tun = client_tun(device);
  if (!tun) co_return std::nullopt;
  const auto bytes = pattern(size, path.seed);
  ImpairedLink inbound(path);
  Impairment outbound_path = path;
  outbound_path.seed += 1000;
  ImpairedLink outbound(outbound_path);
  // g++ 12 mishandles a lambda temporary inside a co_await expression: name the job first.
  const auto kernel_side = [bytes] { return kernel_bulk(Sender::Kernel, bytes); };
  bool exact = false;
  if (receiver == Receiver::Stack) {
    auto built = build_stack(std::move(StackBuilder()
                                           .device_mtu(1500)
                                           .socket_buffer_capacities(RECEIVE_BUFFER, SEND_BUFFER)
                                           .buffer_growth(RECEIVE_LIMIT, SEND_BUFFER, 1024ull * 131072)));
    auto runner = rt::spawn(std::move(*built.runner));
    auto to_stack = rt::spawn(pump_tun_to_stack(&*tun, &built.stack.sink(), &inbound));
    auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &outbound));
    auto server = rt::spawn(stack_bulk(&*built.listener, Sender::Kernel, &bytes, &exact));
    auto job = rt::spawn_blocking(kernel_side);
    auto kernel = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
    server.abort();
    to_stack.abort();
    to_tun.abort();
    runner.abort();
    if (!kernel || !*kernel || !(**kernel).ok) co_return std::nullopt;
  } else {
    KernelServer server("tunk" + std::to_string(index), [&bytes](int fd) { return read_exactly(fd, bytes); });
    auto server_fd = rt::AsyncFd::adopt(server.tun_fd());
    if (!server_fd) co_return std::nullopt;
    auto to_server = rt::spawn(pump_tun_to_tun(&*tun, &*server_fd, &inbound));
    auto to_client = rt::spawn(pump_tun_to_tun(&*server_fd, &*tun, &outbound));
    auto job = rt::spawn_blocking(kernel_side);
    auto kernel = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
    exact = server.served();
    to_server.abort();
    to_client.abort();
    if (!kernel || !*kernel || !(**kernel).ok) co_return std::nullopt;
  }
  if (!exact) co_return std::nullopt;
  const std::uint64_t resent = inbound.tcp_payload - std::min<std::uint64_t>(inbound.tcp_payload, size);
  co_return static_cast<double>(resent) / static_cast<double>(size);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

TEST(KernelLossyPath, AtFivePercentLossTheKernelSendsIntoTheStackAboutWhatItSendsIntoAKernel) {
  // Uploads of 16 MiB from a kernel client through 5 % loss and 20 ms each way, in turn into
  // the stack (with the host's buffers, which grow to 4 MiB) and into a kernel, each pair
  // with the same draw; medians of five, as one transfer's figure varies with how large its
  // flight grew. The stack acknowledges every segment that arrives out of order or fills a
  // hole at once, its first SACK block the range that segment landed in (RFC 5681 section
  // 4.2, RFC 2018 section 4), so the kernel learns of each range the stack holds as from a
  // kernel receiver, and sends again about as much. ACKs shared by the segments that arrived
  // together reported four of the ranges they changed, and the kernel sent again ranges the
  // stack held: about twice as much here. The path and the stack run on one thread at
  // real-time priority: behind a full load, an ordinary one let the stack's ACKs come late
  // and in bursts, and the kernel sent into the stack up to 8.8 % again where it sent 5.2 %
  // into a kernel beside it, whose ACKs the kernel makes at once.
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  constexpr int ROUNDS = 5;
  constexpr std::size_t SIZE = 16 << 20;
  std::vector<double> into_stack;
  std::vector<double> into_kernel;
  for (int round = 0; round < ROUNDS; ++round) {
    const Impairment path{5, 0, 0, 500 + static_cast<std::uint64_t>(round), std::chrono::milliseconds(20)};
    for (const Receiver receiver : {Receiver::Stack, Receiver::Kernel}) {
      const PathPriority priority;
      auto runtime = rt::Runtime::current_thread();
      const auto fraction = runtime.block_on(upload(receiver, path, SIZE, 2 * round + (receiver == Receiver::Kernel)));
      ASSERT_TRUE(fraction) << (receiver == Receiver::Stack ? "into the stack" : "into a kernel") << ", round "
                            << round;
      (receiver == Receiver::Stack ? into_stack : into_kernel).push_back(*fraction);
      std::printf("round %d, into %s: the kernel sent %.1f %% of the upload again\n", round,
                  receiver == Receiver::Stack ? "the stack" : "a kernel", 100 * *fraction);
    }
  }
  const double stack = median(into_stack);
  const double kernel = median(into_kernel);
  std::printf("median: %.1f %% into the stack, %.1f %% into a kernel, ratio %.2f\n", 100 * stack, 100 * kernel,
              stack / kernel);
  EXPECT_LE(stack, 1.3 * kernel);
}

// The kernel's end of a download from the stack: reads `expected.size()` bytes, compares,
// and closes first, so that the stack's side ends at once (no TIME-WAIT) and its delivery
// group's summary follows.
bool kernel_download(std::vector<std::uint8_t> expected) {
  std::string error;
  const int fd = connect_to_stack(false, error);
  if (fd < 0) return false;
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> chunk(65536);
  while (received.size() < expected.size()) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return received == expected;
}

// The stack's end: writes the bytes, reads until the kernel closes, then closes.
Task<void> stack_download(netstack_brastack::tcp::TcpListener* listener, const std::vector<std::uint8_t>* bytes) {
  auto stream = co_await listener->accept();
  if (!stream) co_return;
  if (!co_await stream->write_all(*bytes)) co_return;
  std::vector<std::uint8_t> buffer(64);
  while ((co_await stream->read(buffer)).value_or(0) != 0) {
  }
  co_await stream->shutdown();
}

struct TailCase {
  const char* name;
  std::chrono::milliseconds one_way;
  std::size_t size;
};

// The stack sends `size` bytes to a kernel client over a path of `one_way` each way that
// loses the first copies of the last three segments: no later ACK shows the loss, and the
// probe for a lost tail repairs it without a retransmission time-out.
Task<void> tail_loss(TailCase c, int index) {
  test_support::CapturedLog log("off,netstack_brastack::tcp::delivery=info");
  const std::string device = "tunt" + std::to_string(index);
  auto tun = client_tun(device);
  CO_ASSERT_TRUE(tun, c.name);
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  const Impairment path{0, 0, 0, 31, c.one_way};
  ImpairedLink inbound(path);
  ImpairedLink outbound(path);
  const std::size_t last = c.size % 1460 == 0 ? 1460 : c.size % 1460;
  outbound.lose_first_covering = {c.size - 1, c.size - last - 1, c.size - last - 1461};
  auto to_stack = rt::spawn(pump_tun_to_stack(&*tun, &built.stack.sink(), &inbound));
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &outbound));
  const auto bytes = pattern(c.size, 31);
  auto server = rt::spawn(stack_download(&*built.listener, &bytes));
  auto job = rt::spawn_blocking([bytes] { return kernel_download(bytes); });
  auto kernel = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
  CO_ASSERT_TRUE(kernel && *kernel, c.name);
  EXPECT_TRUE(**kernel) << c.name << ": the bytes differ";
  auto summarising = timeout_resent(log);
  const std::optional<std::uint64_t> by_timer = co_await std::move(summarising);
  CO_ASSERT_TRUE(by_timer.has_value(), c.name);
  const std::uint64_t resent = outbound.tcp_payload - std::min<std::uint64_t>(outbound.tcp_payload, c.size);
  std::printf("%s: the stack sent %llu bytes again, %llu of them by its timer\n", c.name,
              static_cast<unsigned long long>(resent), static_cast<unsigned long long>(*by_timer));
  EXPECT_EQ(outbound.lost, 3u) << c.name;
  EXPECT_EQ(*by_timer, 0u) << c.name;
  EXPECT_GE(resent, 2 * 1460 + last) << c.name;
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelLossyPath, ALostTailIsRepairedByTheProbeWithoutATimeOut) {
  // The probe sends the last segment sent, whatever its size (RFC 8985 section 7.3): its
  // SACK shows the two before it lost, and they go at once. One full segment back from the
  // highest byte, it sent most of the segment before a short tail, which showed nothing, and
  // the time-out came. After the probe the retransmission timer restarts: at a 60 ms round
  // trip the probe's ACK comes past the 200 ms the timer had left from the last progress.
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  const TailCase cases[] = {
      {"60 ms round trip, full last segment", std::chrono::milliseconds(30), 100 * 1460},
      {"20 ms round trip, short last segment", std::chrono::milliseconds(10), 100 * 1460 + 324},
  };
  // The probe races the timer: behind a full load an ordinary thread fell late enough for the
  // timer to win, so the path and the stack run on the real-time thread here too.
  const PathPriority priority;
  int index = 0;
  for (const TailCase& c : cases) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on(tail_loss(c, index++));
  }
}

}  // namespace kernel_lossy_path_test
}  // namespace netstack_test
