// How a multi-thread runtime shares work among its workers: work for several spreads over
// them, and a task that keeps its worker busy for long holds nothing else up.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

// Generous, for a loaded machine: a wait that gives up after this has failed.
constexpr auto GIVE_UP = std::chrono::seconds(30);

bool given_up(std::chrono::steady_clock::time_point since) {
  return std::chrono::steady_clock::now() - since > GIVE_UP;
}

// A task that computes for long: it keeps its worker, awaiting nothing, until `released`
// (true) or until it gives up (false).
Task<bool> keep_worker_until(std::atomic<bool>& holding, std::atomic<bool>& released) {
  holding = true;
  const auto since = std::chrono::steady_clock::now();
  while (!released) {
    if (given_up(since)) co_return false;
    std::this_thread::yield();
  }
  co_return true;
}

// Each case releases a task that keeps its worker busy by a route that needs another
// worker: the runtime below has two.
struct Hold {
  std::atomic<bool> holding{false};
  std::atomic<bool> released{false};
  std::atomic<bool> armed{false};  // the releasing side waits: the other thread may act
  Notify notify;
  int socket_pair[2] = {-1, -1};
};

Task<void> release_after_sleep(Hold& hold) {
  co_await sleep(std::chrono::milliseconds(1));
  hold.released = true;
}

Task<void> release_when_readable(Hold& hold) {
  AsyncFd socket = AsyncFd::adopt(hold.socket_pair[0]).value();
  char byte = 0;
  auto got = co_await socket.io(Interest::Readable, [&] {
    const auto result = ::recv(socket.fd(), &byte, 1, 0);
    if (result < 0) hold.armed = true;
    return result;
  });
  hold.released = got.has_value();
}

Task<void> release_when_notified(Hold& hold) {
  Notified notified = hold.notify.notified();
  notified.enable();
  hold.armed = true;
  co_await notified;
  hold.released = true;
}

Task<void> release_after_blocking_job(Hold& hold) {
  // The job ends while the worker is held, so its completion has to find the other one.
  co_await spawn_blocking([&hold] {
    const auto since = std::chrono::steady_clock::now();
    while (!hold.holding && !given_up(since)) std::this_thread::yield();
  });
  hold.released = true;
}

Task<void> release_now(Hold& hold) {
  hold.released = true;
  co_return;
}

// The releaser is woken by the held task's own run, before that run starts to compute:
// it waits on the held worker unless another takes it over.
Task<bool> wake_then_keep_worker(Hold& hold) {
  spawn(release_now(hold)).detach();
  co_return co_await keep_worker_until(hold.holding, hold.released);
}

struct HoldCase {
  const char* name;
  Task<void> (*releaser)(Hold&);  // spawned before the worker is held; none: the held task wakes it
  bool other_thread_acts;         // a thread outside the runtime writes or notifies once armed
};

void PrintTo(const HoldCase& hold_case, std::ostream* out) {
  *out << hold_case.name;
}

const HoldCase HOLD_CASES[] = {
    {"timer", release_after_sleep, false},
    {"readable_socket", release_when_readable, true},
    {"wake_from_another_thread", release_when_notified, true},
    {"blocking_job_completion", release_after_blocking_job, false},
    {"task_woken_by_the_held_task", nullptr, false},
};

class BusyWorker : public ::testing::TestWithParam<HoldCase> {};

INSTANTIATE_TEST_SUITE_P(Runtime, BusyWorker, ::testing::ValuesIn(HOLD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BusyWorker, HoldsNothingUpWhileAnotherWorkerIsFree) {
  const HoldCase& hold_case = GetParam();
  Runtime runtime = Runtime::multi_thread({.worker_threads = 2});
  Hold hold;
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, hold.socket_pair), 0);
  std::thread other([&] {
    if (!hold_case.other_thread_acts) return;
    const auto since = std::chrono::steady_clock::now();
    while (!(hold.armed && hold.holding) && !given_up(since)) std::this_thread::yield();
    const char byte = 'x';
    EXPECT_EQ(::send(hold.socket_pair[1], &byte, 1, 0), 1);
    hold.notify.notify_one();
  });
  const bool released = runtime.block_on([](Hold& hold, const HoldCase& hold_case) -> Task<bool> {
    if (hold_case.releaser != nullptr) spawn(hold_case.releaser(hold)).detach();
    JoinHandle<bool> held = hold_case.releaser != nullptr
                                ? spawn(keep_worker_until(hold.holding, hold.released))
                                : spawn(wake_then_keep_worker(hold));
    auto outcome = co_await held;
    co_return outcome.value_or(false);
  }(hold, hold_case));
  other.join();
  ::close(hold.socket_pair[1]);
  if (hold_case.releaser != release_when_readable) ::close(hold.socket_pair[0]);
  EXPECT_TRUE(released);
}

// Tasks that compute in short slices, giving way between them, have work for more than
// one worker: they come to run at the same time.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<bool> seen{false};
};

Task<void> compute_in_slices(Overlap& overlap) {
  const auto since = std::chrono::steady_clock::now();
  while (!overlap.seen && !given_up(since)) {
    overlap.running.fetch_add(1);
    const auto slice_end = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
    while (std::chrono::steady_clock::now() < slice_end && !overlap.seen) {
      if (overlap.running.load() > 1) overlap.seen = true;
    }
    overlap.running.fetch_sub(1);
    co_await yield_now();
  }
}

TEST(Scheduling, TasksWithWorkForSeveralWorkersRunOnSeveral) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 4});
  Overlap overlap;
  runtime.block_on([](Overlap& overlap) -> Task<void> {
    JoinHandle<void> first = spawn(compute_in_slices(overlap));
    JoinHandle<void> second = spawn(compute_in_slices(overlap));
    co_await first;
    co_await second;
  }(overlap));
  EXPECT_TRUE(overlap.seen);
}

}  // namespace
}  // namespace platform::runtime
