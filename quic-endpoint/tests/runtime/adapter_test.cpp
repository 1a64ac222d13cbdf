// The runtime interfaces on the platform runtime: clock, timers, spawning, wrapping.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "../support/sockets.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "veltra/runtime.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;

using platform::runtime::Task;

TEST(AdapterTest, TheDefaultRuntimeExistsOnlyInsideTheRuntime) {
  EXPECT_EQ(default_runtime(), nullptr);
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  // The shared pointer is carried out of block_on, so the adapter is inspected after the task has
  // ended.
  const auto inside = runtime.block_on([]() -> Task<std::shared_ptr<veltra::Runtime>> { co_return default_runtime(); }());
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->debug_string(), "AsyncRuntimeAdapter");
}

TEST(AdapterTest, TimersRunOnTheRuntimeClockAndKeepTheirDeadlineWhenAWaitIsDropped) {
  // With virtual time the waits of seconds and days take no real time, and the clock can be
  // compared exactly.
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    const auto adapter = default_runtime();
    const Instant start = adapter->now();
    EXPECT_EQ(start, platform::runtime::now());
    auto timer = adapter->new_timer(start + 10s);

    // A wait that loses a select leaves the timer armed for its deadline.
    auto first = co_await platform::runtime::select_in_order(timer->poll(), platform::runtime::sleep(1s));
    // Index 1 is the sleep: its one second ends before the timer's ten.
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(adapter->now(), start + 1s);
    // A new wait on the same timer lasts the nine seconds that remain. Had the dropped wait
    // restarted it, this would end at start + 11s.
    co_await timer->poll();
    EXPECT_EQ(adapter->now(), start + 10s);

    // Reset earlier and later than now; a deadline that passed is ready at once.
    timer->reset(start + 5s);
    co_await timer->poll();
    EXPECT_EQ(adapter->now(), start + 10s);
    // Deadlines are absolute: this one is seven days from start, not from the current time.
    timer->reset(start + 7 * 24h);
    co_await timer->poll();
    EXPECT_EQ(adapter->now(), start + 7 * 24h);
  }());
}

TEST(AdapterTest, ASpawnedTaskRunsWithNobodyWaitingForIt) {
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  auto ran = std::make_shared<bool>(false);
  runtime.block_on([](std::shared_ptr<bool> ran) -> Task<void> {
    // The flag is passed as a parameter so that the coroutine frame holds it. A capture would live
    // in the temporary lambda, which is gone before the task resumes.
    default_runtime()->spawn([](std::shared_ptr<bool> ran) -> Task<void> {
      co_await platform::runtime::sleep(1s);
      *ran = true;
    }(ran));
    // Outlasts the task's one second, so the flag is set before block_on returns.
    co_await platform::runtime::sleep(2s);
  }(ran));
  EXPECT_TRUE(*ran);
}

TEST(AdapterTest, WrappingDescribesTheSocketOrClosesIt) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    const auto adapter = default_runtime();
    testing::BoundSocket bound("::1");
    // Read before release() gives the descriptor away.
    const std::uint16_t port = bound.port();
    auto socket = adapter->wrap_udp_socket(bound.release());
    EXPECT_TRUE(socket);
    // ASSERT macros use a plain return, which a coroutine may not contain, hence the check and
    // co_return.
    if (!socket) co_return;
    EXPECT_EQ((*socket)->local_addr(), (udp::SocketAddress{testing::ip("::1"), port}));
    EXPECT_EQ((*socket)->max_transmit_segments(), udp::UdpSocketState::MAX_SEGMENTS);
    EXPECT_EQ((*socket)->max_receive_segments(), udp::UdpSocketState::MAX_SEGMENTS);
    EXPECT_FALSE((*socket)->may_fragment());
    EXPECT_NE((*socket)->debug_string().find("UdpSocketState { ipv6: true, max_transmit_segments: 64"),
              std::string::npos);
    EXPECT_EQ((*socket)->create_io_poller()->debug_string(), "UdpPollHelper");

    // A TCP socket, which the adapter must refuse.
    const int stream = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto refused = adapter->wrap_udp_socket(stream);
    EXPECT_FALSE(refused);
    // The adapter owns the descriptor even when it refuses it, so the caller must not close it
    // again.
    EXPECT_EQ(::fcntl(stream, F_GETFD), -1);  // closed
    EXPECT_EQ(errno, EBADF);
  }());
}

}  // namespace
}  // namespace veltra
