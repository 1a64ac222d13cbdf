// Readiness of real sockets on loopback and socket pairs.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

// Two UDP sockets on 127.0.0.1; `to_b` is b's address.
struct UdpPair {
  int a = -1;
  int b = -1;
  sockaddr_in to_b{};

  UdpPair() {
    a = ::socket(AF_INET, SOCK_DGRAM, 0);
    b = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the kernel picks a free one and tests running side by side don't
    // collide. getsockname() then reads the chosen port into to_b, which send() needs.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t length = sizeof to_b;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&to_b), &length);
  }
  ~UdpPair() { ::close(a); }  // b is adopted by the test
  void send(char byte) const { ::sendto(a, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b); }
};

// The task keeps references, so the socket and the byte must outlive it. The byte is meaningful
// only if the result holds a value.
Task<std::expected<std::size_t, std::error_code>> receive(AsyncFd& socket, char& byte) {
  co_return co_await socket.io(Interest::Readable, [&] { return ::recv(socket.fd(), &byte, 1, 0); });
}

TEST(AsyncFd, ReadinessThatCameBeforeTheWaitIsNotMissed) {
  Runtime runtime = Runtime::current_thread();
  UdpPair pair;
  // The pair is passed as an argument because a coroutine's frame keeps its parameters, while
  // captures stay in the lambda object and end with it.
  const bool woken = runtime.block_on([](UdpPair& pair) -> Task<bool> {
    AsyncFd socket = AsyncFd::adopt(pair.b).value();
    char byte = 0;
    // The socket was created in blocking mode, so this call would hang if adopt() had not made it
    // non-blocking.
    EXPECT_EQ(::recv(socket.fd(), &byte, 1, 0), -1);  // EAGAIN: nothing yet
    pair.send('x');
    co_await sleep(std::chrono::milliseconds(5));  // the reactor sees the edge, nobody waits
    // The timeout turns a missed edge into a false result instead of a hang.
    co_return (co_await timeout(std::chrono::seconds(5), socket.ready(Interest::Readable))).has_value();
  }(pair));
  EXPECT_TRUE(woken);
}

TEST(AsyncFd, ADroppedWaitLosesNoDatagram) {
  Runtime runtime = Runtime::current_thread();
  UdpPair pair;
  auto [first, received] = runtime.block_on([](UdpPair& pair) -> Task<std::pair<std::size_t, std::vector<char>>> {
    AsyncFd socket = AsyncFd::adopt(pair.b).value();
    char byte = 0;
    // Nothing has been sent yet, so the sleep wins with index 1 and the pending receive is
    // dropped. The datagrams follow only afterwards; had the dropped wait left a read behind, it
    // could swallow 'a'.
    auto first = co_await select(receive(socket, byte), sleep(std::chrono::milliseconds(5)));
    pair.send('a');
    pair.send('b');
    std::vector<char> received;
    for (int i = 0; i < 2; ++i) {
      if (co_await receive(socket, byte)) received.push_back(byte);
    }
    co_return std::pair{first.index(), received};
  }(pair));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(received, (std::vector<char>{'a', 'b'}));
}

// A stream through a socket pair whose buffers fill up: the writer waits for room, the
// reader for data, on different workers.
Task<std::size_t> write_all(int fd, std::size_t total) {
  AsyncFd socket = AsyncFd::adopt(fd).value();
  std::array<char, 4096> chunk;
  chunk.fill('z');
  std::size_t written = 0;
  while (written < total) {
    // send() may take only part of a chunk, so the remainder is worked out anew each time.
    // Restarting at the front of the chunk is fine because all its bytes are equal.
    const std::size_t size = std::min(chunk.size(), total - written);
    auto sent = co_await socket.io(Interest::Writable, [&] { return ::send(socket.fd(), chunk.data(), size, 0); });
    if (!sent) break;
    written += *sent;
  }
  co_return written;  // closing the socket ends the reader's stream
}

Task<std::size_t> read_all(int fd) {
  AsyncFd socket = AsyncFd::adopt(fd).value();
  std::array<char, 1500> buffer;
  std::size_t total = 0;
  for (;;) {
    auto got = co_await socket.io(Interest::Readable, [&] { return ::recv(socket.fd(), buffer.data(), buffer.size(), 0); });
    // Zero bytes mean that the writer has closed its end. An error also ends the loop, and the
    // short total then fails the test's comparison.
    if (!got || *got == 0) co_return total;
    total += *got;
  }
}

TEST(AsyncFd, StreamWithBackPressureOnTheMultiThreadRuntime) {
  constexpr std::size_t TOTAL = 4 << 20;
  // With one worker both tasks share a thread, so a wait that blocked it would stall the other
  // side for good; with two they can run in parallel.
  for (const std::size_t workers : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(workers);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Runtime runtime = Runtime::multi_thread({.worker_threads = workers});
    JoinHandle<std::size_t> reader = runtime.spawn(read_all(fds[0]));
    JoinHandle<std::size_t> writer = runtime.spawn(write_all(fds[1], TOTAL));
    // The writer can be joined first because the reader drains the stream on the runtime's
    // workers, not on this thread.
    EXPECT_EQ(writer.blocking_join(), TOTAL);
    EXPECT_EQ(reader.blocking_join(), TOTAL);
  }
}

TEST(AsyncFd, AdoptRefusesBadDescriptors) {
  Runtime runtime = Runtime::current_thread();
  // The task returns the bare error number, which is compared with EBADF outside the runtime.
  const int error = runtime.block_on([]() -> Task<int> { co_return AsyncFd::adopt(-1).error().value(); }());
  EXPECT_EQ(error, EBADF);
}

}  // namespace
}  // namespace platform::runtime
