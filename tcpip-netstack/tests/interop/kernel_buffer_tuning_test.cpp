// The stack's buffers following the path, against the Linux kernel's TCP through a TUN
// device over a long path: a download from the stack runs at the rate the kernel's own
// sender gets from the same path, and its grown send buffer shrinks back once quiet; uploads
// one after another each grow the window the stack announces, not only the first.

#include <linux/tcp.h>  // the kernel's tcp_info, which has tcpi_snd_wnd and tcpi_rwnd_limited
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_buffer_tuning_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;

// --- a download over a long path ---

constexpr std::size_t SEND_LIMIT = 4 << 20;

// What the kernel's end of a download saw: the time from its connect to the last byte.
struct DownloadResult {
  bool ok = false;
  std::string error;
  double seconds = 0;
  int fd = -1;  // left open: the sender's side stays quiet until the test closes it
};

DownloadResult kernel_download(std::size_t size) {
  DownloadResult result;
  const auto start = std::chrono::steady_clock::now();
  result.fd = connect_to_stack(false, result.error);
  if (result.fd < 0) return result;
  std::vector<std::uint8_t> chunk(65536);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::recv(result.fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      result.error = n < 0 ? std::string("recv: ") + std::strerror(errno) : "closed early";
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.ok = result.error.empty();
  return result;
}

// A download of `size` bytes by the kernel client, run off the runtime.
Task<std::optional<DownloadResult>> download(std::size_t size) {
  auto job = rt::spawn_blocking([size] { return kernel_download(size); });
  auto done = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
  if (!done || !*done) co_return std::nullopt;
  co_return std::move(**done);
}

// The stack's end: sends `size` bytes and keeps the connection open until the peer closes.
Task<void> send_download(TcpStream stream, std::size_t size) {
  const std::vector<std::uint8_t> bytes(size, 'd');
  if (!co_await stream.write_all(bytes)) co_return;
  std::vector<std::uint8_t> buffer(4096);
  while ((co_await stream.read(buffer)).value_or(0) > 0) {
  }
  co_await stream.shutdown();
}

Task<void> serve_downloads(netstack_brastack::tcp::TcpListener* listener, std::size_t size) {
  while (auto stream = co_await listener->accept()) rt::spawn(send_download(std::move(*stream), size)).detach();
}

// A kernel server's end: sends `size` bytes; the connection closes behind them.
bool kernel_sends_bytes(int fd, std::size_t size) {
  const std::vector<std::uint8_t> bytes(size, 'd');
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::send(fd, bytes.data() + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits (within a bound) for a line of the captured log.
Task<bool> logged(test_support::CapturedLog& log, const std::string& text) {
  for (int waited = 0; waited < 6000; ++waited) {
    for (const std::string& line : log.lines()) {
      if (line.find(text) != std::string::npos) co_return true;
    }
    co_await rt::sleep(std::chrono::milliseconds(10));
  }
  co_return false;
}

// A download over 50 ms each way, the data's way a bottleneck of 500 KB/s: scaled down to
// what the sanitized build carries beside a full load, with a stack whose send buffers start
// at 16 KiB, a third of the path's bandwidth-delay product (50 KB), and may grow to 4 MiB,
// the sockets adding at most 128 KiB together, as much as one download takes.
constexpr Impairment DOWNLOAD_DATA_WAY{0, 0, 0, 31, std::chrono::milliseconds(50), {}, 500'000};
constexpr Impairment DOWNLOAD_ACK_WAY{0, 0, 0, 32, std::chrono::milliseconds(50)};
constexpr std::size_t DOWNLOAD_BYTES = 3 << 20;
constexpr std::size_t DOWNLOAD_SEND_BUFFER = 16384;
constexpr std::uint64_t DOWNLOAD_GROWTH_BUDGET = 128 << 10;

// A kernel server sending to the kernel client over the download path: the download's time.
Task<std::optional<double>> kernel_sends() {
  auto tun = client_tun("tunb0");
  if (!tun) co_return std::nullopt;
  KernelServer server("tunbk", [](int fd) { return kernel_sends_bytes(fd, DOWNLOAD_BYTES); });
  auto server_tun = rt::AsyncFd::adopt(server.tun_fd());
  if (!server_tun) co_return std::nullopt;
  ImpairedLink data_way(DOWNLOAD_DATA_WAY);
  ImpairedLink ack_way(DOWNLOAD_ACK_WAY);
  auto to_server = rt::spawn(pump_tun_to_tun(&*tun, &*server_tun, &ack_way));
  auto to_client = rt::spawn(pump_tun_to_tun(&*server_tun, &*tun, &data_way));
  auto result = co_await download(DOWNLOAD_BYTES);
  if (result && result->fd >= 0) ::close(result->fd);
  // The server's bytes have all arrived, so it has sent them and closed.
  const bool sent = server.served();
  to_server.abort();
  to_client.abort();
  if (!result || !result->ok || !sent) co_return std::nullopt;
  co_return result->seconds;
}

TEST(KernelBufferTuning, ADownloadOverALongPathRunsAtTheKernelsRateAndItsBufferShrinksWhenQuiet) {
  // Over 100 ms round trip through a bottleneck, a kernel server sending to the kernel
  // client, then the stack sending to it twice: its send buffer grows with the path (whose
  // product is three times its first size) within the stack's growth budget, which one
  // download takes whole; once that download's connection has gone quiet, its buffer shrinks
  // back, and the next download, on another connection, grows as the first did. Each runs at
  // 0.9 times the kernel's rate or more; held to its first size, one runs at a third of it.
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  test_support::CapturedLog log("off,netstack_brastack::tcp=debug");
  // The path, and the stack beside it, on a real-time thread: behind a full load an ordinary
  // one slowed the stack's downloads, which share it, and not the kernel's.
  const PathPriority priority;
  std::optional<double> kernel_seconds;
  {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([&]() -> Task<void> { kernel_seconds = co_await kernel_sends(); }());
  }
  ASSERT_TRUE(kernel_seconds.has_value());
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on([&]() -> Task<void> {
    auto tun = client_tun("tunb1");
    CO_ASSERT_TRUE(tun.has_value());
    auto built = build_stack(std::move(StackBuilder()
                                           .device_mtu(1500)
                                           .socket_buffer_capacities(RECEIVE_BUFFER, DOWNLOAD_SEND_BUFFER)
                                           .buffer_growth(RECEIVE_LIMIT, SEND_LIMIT, DOWNLOAD_GROWTH_BUDGET)));
    auto runner = rt::spawn(std::move(*built.runner));
    ImpairedLink inbound(DOWNLOAD_ACK_WAY);
    ImpairedLink outbound(DOWNLOAD_DATA_WAY);
    auto to_stack = rt::spawn(pump_tun_to_stack(&*tun, &built.stack.sink(), &inbound));
    auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &outbound));
    auto server = rt::spawn(serve_downloads(&*built.listener, DOWNLOAD_BYTES));
    std::printf("the kernel sending: %.2f MB/s\n", DOWNLOAD_BYTES / *kernel_seconds / 1e6);
    std::vector<int> open;
    for (const char* which : {"first", "second"}) {
      auto result = co_await download(DOWNLOAD_BYTES);
      CO_ASSERT_TRUE(result.has_value());
      open.push_back(result->fd);
      EXPECT_TRUE(result->ok) << which << ": " << result->error;
      const double ratio = *kernel_seconds / result->seconds;
      std::printf("the stack sending, %s download: %.2f MB/s, %.2f times the kernel's\n", which,
                  DOWNLOAD_BYTES / result->seconds / 1e6, ratio);
      EXPECT_GE(ratio, 0.9) << which;
      if (open.size() == 1) {
        // The first connection stays open and quiet: its grown buffer goes back.
        EXPECT_TRUE(co_await logged(log, "TCP send buffer back at its first size"));
      }
    }
    for (const int fd : open) {
      if (fd >= 0) ::close(fd);
    }
    server.abort();
    to_stack.abort();
    to_tun.abort();
    runner.abort();
  }());
}

// --- uploads in a row ---

// What the kernel's end of an upload saw: the largest window the stack announced, and how
// long the kernel was busy sending and, of that, held back by that window.
struct UploadResult {
  bool ok = false;
  std::string error;
  std::uint32_t largest_window = 0;
  std::uint64_t busy_micros = 0;
  std::uint64_t window_limited_micros = 0;
};

// Sends `size` bytes and waits for the stack's close, noting the stack's window every
// millisecond meanwhile; then closes.
UploadResult kernel_upload(std::size_t size) {
  UploadResult result;
  const int fd = connect_to_stack(false, result.error);
  if (fd < 0) return result;
  std::atomic<bool> send_failed{false};
  std::thread sender([&] {
    const std::vector<std::uint8_t> bytes(size, 'u');
    for (std::size_t at = 0; at < size;) {
      const ssize_t n = ::send(fd, bytes.data() + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) {
        send_failed = true;
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  });
  tcp_info info{};
  const auto sample = [&] {
    socklen_t length = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    result.largest_window = std::max(result.largest_window, info.tcpi_snd_wnd);
  };
  // Bounded by the socket's receive time-out of a minute.
  for (;;) {
    sample();
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 1) == 0) continue;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n != 0) result.error = n < 0 ? std::string("recv: ") + std::strerror(errno) : "the stack sent bytes";
    break;
  }
  sender.join();
  sample();
  result.busy_micros = info.tcpi_busy_time;
  result.window_limited_micros = info.tcpi_rwnd_limited;
  ::close(fd);
  if (send_failed) result.error += " send failed";
  result.ok = result.error.empty();
  return result;
}

// The stack's end of each upload: reads `size` bytes, closes first (as a server that has
// its request whole and answers it), and reads on until the kernel closes too.
Task<void> take_upload(TcpStream stream, std::size_t size) {
  std::vector<std::uint8_t> buffer(65536);
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = (co_await stream.read(buffer)).value_or(0);
    if (n == 0) co_return;
    at += n;
  }
  co_await stream.shutdown();
  while ((co_await stream.read(buffer)).value_or(0) > 0) {
  }
}

Task<void> serve_uploads(netstack_brastack::tcp::TcpListener* listener, std::size_t size) {
  while (auto stream = co_await listener->accept()) rt::spawn(take_upload(std::move(*stream), size)).detach();
}

// Uploads of 2 MiB over 50 ms each way, to a stack whose sockets may add 128 KiB together to
// their buffers, as much as one upload takes.
constexpr Impairment UPLOAD_PATH{0, 0, 0, 41, std::chrono::milliseconds(50)};
constexpr std::size_t UPLOAD_BYTES = 2 << 20;
constexpr std::uint64_t UPLOAD_GROWTH_BUDGET = 128 << 10;
constexpr int UPLOADS = 8;
// The share of its busy time an upload may spend held back by the window without growing it.
constexpr double HELD_BACK_NEEDS_GROWTH = 0.05;

Task<void> uploads_in_a_row() {
  test_support::CapturedLog quiet("off");
  auto tun = client_tun("tunb2");
  CO_ASSERT_TRUE(tun.has_value());
  auto built = build_stack(std::move(StackBuilder()
                                         .device_mtu(1500)
                                         .socket_buffer_capacities(RECEIVE_BUFFER, SEND_BUFFER)
                                         .buffer_growth(RECEIVE_LIMIT, SEND_BUFFER, UPLOAD_GROWTH_BUDGET)));
  auto runner = rt::spawn(std::move(*built.runner));
  ImpairedLink inbound(UPLOAD_PATH);
  ImpairedLink outbound(UPLOAD_PATH);
  auto to_stack = rt::spawn(pump_tun_to_stack(&*tun, &built.stack.sink(), &inbound));
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &outbound));
  auto server = rt::spawn(serve_uploads(&*built.listener, UPLOAD_BYTES));
  for (int upload = 0; upload < UPLOADS; ++upload) {
    auto job = rt::spawn_blocking([] { return kernel_upload(UPLOAD_BYTES); });
    auto done = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
    CO_ASSERT_TRUE(done && *done, upload);
    const UploadResult& result = **done;
    EXPECT_TRUE(result.ok) << upload << ": " << result.error;
    const double held_back =
        result.busy_micros > 0 ? static_cast<double>(result.window_limited_micros) / result.busy_micros : 0.0;
    std::printf("upload %d: the stack announced at most %u bytes of window; held back by it %.0f %% of the time\n",
                upload, result.largest_window, 100.0 * held_back);
    // A sender that loss on a loaded machine kept below the first window never asks for more;
    // one the window held back must have got it (without its growth: 37-40 % of the time).
    if (held_back >= HELD_BACK_NEEDS_GROWTH) {
      EXPECT_GT(result.largest_window, RECEIVE_BUFFER) << upload;
    }
  }
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelBufferTuning, EveryUploadOfEightInARowGrowsItsWindow) {
  // Eight uploads one after the other over 100 ms round trip, the stack closing first so that
  // each connection waits out TIME-WAIT on its side while the next ones run: each upload's
  // window grows past the receive buffer's first size within the stack's growth budget, which
  // one upload takes whole. A connection that kept its growth until it went would leave the
  // uploads after it at the first size.
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  // As for the download: the path and the stack keep up behind a full load.
  const PathPriority priority;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(uploads_in_a_row());
}

}  // namespace kernel_buffer_tuning_test
}  // namespace netstack_test
