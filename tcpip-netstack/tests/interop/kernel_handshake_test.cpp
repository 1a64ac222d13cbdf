// The Linux kernel's TCP as the device, around the handshake: a kernel client connects
// through a TUN device to a stack whose caller lets go of the stream before the handshake
// ends, to a stack whose sockets a SYN flood from spoofed sources has taken, or again to a
// connection the stack still holds in TIME-WAIT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../support/echo.hpp"
#include "../support/packets.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "platform/runtime/blocking.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_handshake_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;

// Why the machine gives no TUN device, if it gives none.
std::optional<std::string> tun_missing() {
  auto probe = open_tun("tunprobe");
  if (!probe)
    return "the kernel interop test needs a TUN device, and this machine gives none (" +
           probe.error().message() + ")";
  ::close(*probe);
  return std::nullopt;
}

// A TUN device up on this side's address, with a route to the stack's side through it.
Task<std::optional<rt::AsyncFd>> tun_device(const std::string& name, const std::string& address,
                                            const std::string& route) {
  auto fd = open_tun(name);
  if (!fd) co_return std::nullopt;
  auto tun = rt::AsyncFd::adopt(*fd);
  if (!tun || !test_support::run_command("ip link set " + name + " up mtu 1500") ||
      !test_support::run_command("ip addr add " + address + " dev " + name) ||
      !test_support::run_command("ip route add " + route + " dev " + name)) {
    co_return std::nullopt;
  }
  co_return std::move(*tun);
}

// What a kernel client saw.
struct ClientResult {
  bool connected = false;
  ssize_t read = -1;  // 0 is the end of the stream
  int error = 0;
  std::string echoed;
};

// Connects within 20 s, sends `message` (if any), then reads until the end of the stream or
// the message's length.
ClientResult kernel_client(const char* address, std::uint16_t port, std::string message) {
  ClientResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval connect_bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_bound, sizeof connect_bound);
  timeval read_bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_bound, sizeof read_bound);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &target.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    result.error = errno;
    ::close(fd);
    return result;
  }
  result.connected = true;
  if (!message.empty() && ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) result.error = errno;
  char chunk[256];
  for (;;) {
    result.read = ::recv(fd, chunk, sizeof chunk, 0);
    if (result.read <= 0) {
      if (result.read < 0) result.error = errno;
      break;
    }
    result.echoed.append(chunk, static_cast<std::size_t>(result.read));
    if (!message.empty() && result.echoed.size() >= message.size()) break;
  }
  ::close(fd);
  return result;
}

// Holds the kernel's TCP segments other than SYNs until the gate opens; the rest passes.
Task<void> gated_tun_to_stack(rt::AsyncFd* tun, netstack_brastack::stack::StackSink* sink, const bool* open) {
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::vector<std::uint8_t>> held;
  for (;;) {
    auto got = co_await rt::timeout(std::chrono::milliseconds(1), tun->io(rt::Interest::Readable, [&] {
      return ::read(tun->fd(), buffer.data(), buffer.size());
    }));
    std::vector<std::vector<std::uint8_t>> deliver;
    if (*open) deliver = std::exchange(held, {});
    if (got) {
      if (!*got) co_return;
      std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**got));
      const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
      const bool tcp = (packet[0] >> 4) == 4 && packet.size() > header + 13 && packet[9] == 6;
      const bool syn = tcp && (packet[header + 13] & 0x12) == 0x02;
      if (tcp && !syn && !*open) {
        held.push_back(std::move(packet));
      } else {
        deliver.push_back(std::move(packet));
      }
    }
    for (auto& packet : deliver) {
      if (!co_await sink->send(std::move(packet))) co_return;
    }
  }
}

Task<void> stream_dropped_before_the_kernel_acknowledged() {
  auto tun = co_await tun_device("tunclose", "10.78.0.2/24", "192.168.101.0/24");
  CO_ASSERT_TRUE(tun);
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  bool dropped = false;
  auto to_stack = rt::spawn(gated_tun_to_stack(&*tun, &built.stack.sink(), &dropped));
  ImpairedLink clean({0, 0, 0, 1});
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &clean));

  auto job = rt::spawn_blocking([] { return kernel_client("192.168.101.10", 80, ""); });
  // The stream reaches the caller with the SYN; the caller drops it before the kernel's ACK
  // of the SYN|ACK gets in.
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream);
  stream.reset();
  co_await rt::sleep(std::chrono::milliseconds(20));
  dropped = true;

  auto client = co_await rt::timeout(std::chrono::seconds(120), std::move(job));
  CO_ASSERT_TRUE(client && *client);
  EXPECT_TRUE((*client)->connected);
  // The stack's FIN ends the kernel's read; without it the read waits out its bound.
  EXPECT_EQ((*client)->read, 0) << std::strerror((*client)->error);
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelHandshake, AStreamDroppedBeforeTheHandshakeEndsIsAnEndOfStreamForTheKernel) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(stream_dropped_before_the_kernel_acknowledged());
}

Task<void> kernel_client_through_a_syn_flood() {
  auto tun = co_await tun_device("tunflood", "10.79.0.2/24", "192.168.102.0/24");
  CO_ASSERT_TRUE(tun);
  constexpr std::uint32_t SOCKETS = 64;
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500).tcp_socket_limit(SOCKETS)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto server = rt::spawn(echo_all(&*built.listener));
  ImpairedLink clean({0, 0, 0, 1});
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &clean));
  // Twice as many SYNs as the stack has sockets, from sources that never answer.
  const SocketAddress home{platform::net::IpAddr::v4(192, 168, 102, 10), 80};
  for (std::uint32_t i = 0; i < 2 * SOCKETS; ++i) {
    const SocketAddress spoofed{platform::net::IpAddr::v4(10, 98, 0, static_cast<std::uint8_t>(i)),
                                static_cast<std::uint16_t>(1024 + i)};
    auto sent = co_await built.stack.sink().send(syn(spoofed, home, 7 * i));
    CO_ASSERT_TRUE(sent);
  }
  ImpairedLink inbound({0, 0, 0, 2});
  auto to_stack = rt::spawn(pump_tun_to_stack(&*tun, &built.stack.sink(), &inbound));

  // The kernel connects at once and its bytes come back, long before a half-open connection
  // gives up by itself.
  auto job = rt::spawn_blocking([] { return kernel_client("192.168.102.10", 80, "through the flood"); });
  auto client = co_await rt::timeout(std::chrono::seconds(120), std::move(job));
  CO_ASSERT_TRUE(client && *client);
  EXPECT_TRUE((*client)->connected) << std::strerror((*client)->error);
  EXPECT_EQ((*client)->echoed, "through the flood");
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelHandshake, AKernelClientConnectsThroughASynFloodFromSpoofedSources) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(kernel_client_through_a_syn_flood());
}

// Answers each stream's first bytes with the same bytes, then closes first.
Task<void> answer_once_then_close(TcpStream stream) {
  std::vector<std::uint8_t> buffer(4096);
  const std::size_t n = (co_await stream.read(buffer)).value_or(0);
  if (n > 0 && co_await stream.write_all(std::span(buffer).first(n))) co_await stream.shutdown();
}

Task<void> answer_all(netstack_brastack::tcp::TcpListener* listener) {
  while (auto stream = co_await listener->accept())
    rt::spawn(answer_once_then_close(std::move(*stream))).detach();
}

// The stack's segments out to the TUN, noting the flags of those to one port after a mark.
struct SegmentLog {
  std::uint16_t port = 0;
  std::atomic<bool> marked{false};
  std::vector<std::uint8_t> flags_after_mark;
};

Task<void> logged_stack_to_tun(netstack_brastack::stack::StackStream* stream, rt::AsyncFd* tun,
                               SegmentLog* log) {
  for (;;) {
    auto packet = co_await stream->next();
    if (!packet) co_return;
    if (auto segment = parse_tcp(*packet);
        segment && segment->destination.port == log->port && log->marked.load(std::memory_order_acquire)) {
      const std::size_t header = static_cast<std::size_t>((*packet)[0] & 0x0f) * 4;
      log->flags_after_mark.push_back((*packet)[header + 13]);
    }
    (void)co_await tun->io(rt::Interest::Writable,
                           [&] { return ::write(tun->fd(), packet->data(), packet->size()); });
  }
}

// Two connections from one local port, one after the other: the stack ends the first.
struct ReopenResult {
  std::string first, second;
  int error = 0;
};

ReopenResult connect_twice_from_one_port(SegmentLog* log) {
  ReopenResult result;
  const auto exchange = [&](const std::string& message, bool mark) -> std::string {
    for (int attempt = 0; attempt < 4000; ++attempt) {  // up to 20 s
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      timeval bound{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(log->port);
      ::inet_pton(AF_INET, "10.80.0.2", &local.sin_addr);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(80);
      ::inet_pton(AF_INET, "192.168.103.10", &target.sin_addr);
      if (mark) log->marked.store(true, std::memory_order_release);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        // The kernel's end of the first connection may still be closing.
        result.error = errno;
        ::close(fd);
        if (mark) log->marked.store(false, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::string answer;
      char chunk[256];
      if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) > 0) {
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
          answer.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
      return answer;
    }
    return {};
  };
  result.first = exchange("first", false);
  result.second = exchange("second", true);
  return result;
}

Task<void> kernel_reopens_a_connection_in_time_wait() {
  auto tun = co_await tun_device("tunreopen", "10.80.0.2/24", "192.168.103.0/24");
  CO_ASSERT_TRUE(tun);
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto server = rt::spawn(answer_all(&*built.listener));
  ImpairedLink clean({0, 0, 0, 3});
  auto to_stack = rt::spawn(pump_tun_to_stack(&*tun, &built.stack.sink(), &clean));
  SegmentLog log;
  log.port = 40555;
  auto to_tun = rt::spawn(logged_stack_to_tun(&built.stack.stream(), &*tun, &log));

  auto job = rt::spawn_blocking([&log] { return connect_twice_from_one_port(&log); });
  auto client = co_await rt::timeout(std::chrono::seconds(120), std::move(job));
  CO_ASSERT_TRUE(client && *client);
  EXPECT_EQ((*client)->first, "first") << std::strerror((*client)->error);
  EXPECT_EQ((*client)->second, "second") << std::strerror((*client)->error);
  // The stack answered the new SYN with its SYN|ACK; a socket left in TIME-WAIT would have
  // answered with an ACK (and the kernel waited a second to try again) or not at all.
  CO_ASSERT_TRUE(!log.flags_after_mark.empty());
  EXPECT_EQ(log.flags_after_mark.front() & 0x12, 0x12);
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelHandshake, AKernelClientReopensAConnectionTheStackHoldsInTimeWait) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(kernel_reopens_a_connection_in_time_wait());
}

}  // namespace kernel_handshake_test
}  // namespace netstack_test
