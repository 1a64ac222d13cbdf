// The Linux kernel's TCP as the device, for how connections end: a kernel client connects
// through a TUN device to the stack, whose caller lets go of the stream at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "platform/runtime/blocking.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_close_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using platform::runtime::Task;

// What a kernel client's read saw: 0 is the end of the stream.
struct ReadResult {
  bool connected = false;
  ssize_t read = -1;
  int error = 0;
};

ReadResult connect_and_read(const char* address, std::uint16_t port) {
  ReadResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &target.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    result.connected = true;
    std::uint8_t byte;
    result.read = ::recv(fd, &byte, 1, 0);
    if (result.read < 0) result.error = errno;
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
  auto fd = open_tun("tunclose");
  CO_ASSERT_TRUE(fd, fd.error().message());
  auto tun = rt::AsyncFd::adopt(*fd);
  CO_ASSERT_TRUE(tun);
  CO_ASSERT_TRUE(test_support::run_command("ip link set tunclose up mtu 1500"));
  CO_ASSERT_TRUE(test_support::run_command("ip addr add 10.78.0.2/24 dev tunclose"));
  CO_ASSERT_TRUE(test_support::run_command("ip route add 192.168.101.0/24 dev tunclose"));

  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  bool dropped = false;
  auto to_stack = rt::spawn(gated_tun_to_stack(&*tun, &built.stack.sink(), &dropped));
  ImpairedLink clean({0, 0, 0, 1});
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &clean));

  auto job = rt::spawn_blocking([] { return connect_and_read("192.168.101.10", 80); });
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

TEST(KernelClose, AStreamDroppedBeforeTheHandshakeEndsIsAnEndOfStreamForTheKernel) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (auto probe = open_tun("tunprobe"); probe) {
    ::close(*probe);
  } else {
    GTEST_SKIP() << "the kernel interop test needs a TUN device, and this machine gives none ("
                 << probe.error().message() << ")";
  }
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(stream_dropped_before_the_kernel_acknowledged());
}

}  // namespace kernel_close_test
}  // namespace netstack_test
