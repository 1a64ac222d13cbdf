// A multi-thread runtime shut down while another thread keeps waking its tasks: socket
// reads, timers, channel receives and poll loops are dropped with their waits notified and
// not yet resumed, and every frame must go without touching one that went before it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/wake_scope.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

Task<void> read_forever(int fd, GuardCounter& guards) {
  Guard guard(guards);
  auto socket = AsyncFd::adopt(fd);
  if (!socket) co_return;
  char byte = 0;
  for (;;) {
    // Short timeouts drop reads while their readiness arrives.
    auto got = co_await timeout(std::chrono::milliseconds(1), socket->io(Interest::Readable, [&] {
      return ::recv(socket->fd(), &byte, 1, 0);
    }));
    if (got && !*got) co_return;
  }
}

Task<void> sleep_forever(GuardCounter& guards, int seed) {
  Guard guard(guards);
  for (int i = 0;; ++i) co_await sleep(std::chrono::microseconds(50 * ((seed + i) % 7)));
}

Task<void> receive_forever(mpsc::UnboundedReceiver<int> receiver, GuardCounter& guards) {
  Guard guard(guards);
  while (co_await receiver.recv()) {
  }
}

Task<void> next_notification(Notify notify) { co_await notify.notified(); }

// The gated wait is declared before the scope it is watched in, so a dropped frame destroys
// the scope first.
Task<void> poll_forever(Notify notify, GuardCounter& guards) {
  Guard guard(guards);
  GatedWait<void> gated;
  WakeScope events;
  for (;;) {
    if (!gated.active()) gated.start(next_notification(notify));
    if (gated.poll()) {
      gated.reset();
      continue;
    }
    if (!gated.watch(events)) {
      auto woke = events.woken();
      co_await woke;
    }
    gated.abandon_wait();
  }
}

TEST(ShutdownStress, WaitsWokenWhileTheRuntimeShutsDownGoWithTheirFrames) {
  constexpr int ROUNDS = 8;
  constexpr int EACH = 48;  // tasks of each kind
  for (int round = 0; round < ROUNDS; ++round) {
    GuardCounter guards;
    Notify notify;
    std::vector<int> writers;
    std::vector<mpsc::UnboundedSender<int>> senders;
    std::optional<Runtime> runtime(Runtime::multi_thread({.worker_threads = 4}));
    for (int i = 0; i < EACH; ++i) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
      writers.push_back(pair[0]);
      runtime->spawn(read_forever(pair[1], guards)).detach();
      runtime->spawn(sleep_forever(guards, i)).detach();
      auto [sender, receiver] = mpsc::unbounded_channel<int>();
      senders.push_back(std::move(sender));
      runtime->spawn(receive_forever(std::move(receiver), guards)).detach();
      runtime->spawn(poll_forever(notify, guards)).detach();
    }
    while (guards.created.load() < 4 * EACH) std::this_thread::yield();

    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread waker([&] {
      while (!stop.load()) {
        for (int fd : writers) (void)::send(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        for (auto& sender : senders) (void)sender.send(round);
        notify.notify_waiters();
        passes.fetch_add(1);
      }
    });
    while (passes.load() < 2) std::this_thread::yield();
    runtime.reset();  // shuts down while the wake-ups keep coming
    stop.store(true);
    waker.join();

    EXPECT_EQ(guards.alive.load(), 0) << "round " << round;
    for (int fd : writers) ::close(fd);
  }
}

}  // namespace
}  // namespace platform::runtime
