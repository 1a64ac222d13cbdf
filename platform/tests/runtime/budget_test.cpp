// A task's cooperative budget: a task whose awaits all complete at once still lets the other
// tasks of its current-thread runtime run, and what such an await took when the task was
// dropped while it gave way goes back; select_in_order keeps its order when the budget runs
// out.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "support.hpp"

namespace platform::runtime::budget_test {
namespace {

using namespace testing;

// Far more awaits than a task may complete at once in one run.
constexpr std::size_t LOOP_LIMIT = 10'000;
constexpr std::size_t PERMITS = 2 * LOOP_LIMIT;

struct Fixture {
  std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> channel = mpsc::channel<int>(LOOP_LIMIT);
  Semaphore semaphore{PERMITS};
  std::vector<SemaphorePermit> held;
  std::optional<AsyncFd> counter;  // an eventfd: always writable
};

struct NeverWaiting {
  std::string name;
  // Prepares the fixture on the runtime, before the loop starts.
  void (*prepare)(Fixture&);
  // One await that completes at once.
  Task<void> (*step)(Fixture&);
  // After the loop was dropped having completed `completed` steps: nothing was taken by
  // the step it was dropped in.
  void (*check)(Fixture&, std::size_t completed);
};

std::ostream& operator<<(std::ostream& out, const NeverWaiting& loop) { return out << loop.name; }

void prepare_nothing(Fixture&) {}

Task<void> send_with_room(Fixture& fixture) {
  auto sent = co_await fixture.channel.first.send(1);
  EXPECT_TRUE(sent.has_value());
}

void check_sent(Fixture& fixture, std::size_t completed) {
  EXPECT_EQ(fixture.channel.second.size(), completed);
  EXPECT_EQ(fixture.channel.first.capacity(), LOOP_LIMIT - completed);  // no slot kept
}

void fill_channel(Fixture& fixture) {
  for (std::size_t i = 0; i < LOOP_LIMIT; ++i) ASSERT_TRUE(fixture.channel.first.try_send(1).has_value());
}

Task<void> receive_queued(Fixture& fixture) {
  auto item = co_await fixture.channel.second.recv();
  EXPECT_TRUE(item.has_value());
}

void check_received(Fixture& fixture, std::size_t completed) {
  EXPECT_EQ(fixture.channel.second.size(), LOOP_LIMIT - completed);  // no item lost
}

Task<void> acquire_available(Fixture& fixture) {
  auto permit = co_await fixture.semaphore.acquire();
  EXPECT_TRUE(permit.has_value());
  if (permit) fixture.held.push_back(std::move(*permit));
}

void check_acquired(Fixture& fixture, std::size_t completed) {
  EXPECT_EQ(fixture.held.size(), completed);
  EXPECT_EQ(fixture.semaphore.available_permits(), PERMITS - completed);  // no permit kept
}

void open_counter(Fixture& fixture) {
  auto adopted = AsyncFd::adopt(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(adopted.has_value());
  fixture.counter.emplace(std::move(*adopted));
}

Task<void> write_ready(Fixture& fixture) {
  const int fd = fixture.counter->fd();
  auto written = co_await fixture.counter->io(Interest::Writable, [fd] {
    const std::uint64_t one = 1;
    return ::write(fd, &one, sizeof one);
  });
  EXPECT_TRUE(written.has_value());
}

void check_written(Fixture& fixture, std::size_t completed) {
  std::uint64_t count = 0;
  ASSERT_EQ(::read(fixture.counter->fd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, completed);  // no write after the drop
}

Task<void> compute_on_task(Fixture&) { co_await consume_budget(); }

void check_nothing(Fixture&, std::size_t) {}

Task<void> never_waiting_loop(const NeverWaiting& loop, Fixture& fixture, std::size_t& completed) {
  for (; completed < LOOP_LIMIT; ++completed) {
    auto step = loop.step(fixture);
    co_await std::move(step);
  }
}

Task<void> abort_when_run(JoinHandle<void>& looping, bool& ran) {
  ran = true;
  looping.abort();
  co_return;
}

class NeverWaitingTaskTest : public ::testing::TestWithParam<NeverWaiting> {};

// The other task was spawned after the loop, so it runs only if the loop gives way; it then
// drops the loop wherever it gave way.
TEST_P(NeverWaitingTaskTest, LetsTheOtherTasksRunAndGivesBackWhatItTookWhenDropped) {
  const NeverWaiting& loop = GetParam();
  Runtime runtime = Runtime::current_thread();
  Fixture fixture;
  std::size_t completed = 0;
  bool other_ran = false;
  runtime.block_on([](const NeverWaiting& loop, Fixture& fixture, std::size_t& completed,
                      bool& other_ran) -> Task<void> {
    loop.prepare(fixture);
    JoinHandle<void> looping = spawn(never_waiting_loop(loop, fixture, completed));
    JoinHandle<void> other = spawn(abort_when_run(looping, other_ran));
    auto ended = co_await looping;
    EXPECT_FALSE(ended.has_value()) << "the loop ran to its end before the other task ran";
    EXPECT_TRUE(other_ran);
    EXPECT_TRUE((co_await std::move(other)).has_value());
  }(loop, fixture, completed, other_ran));
  EXPECT_LT(completed, LOOP_LIMIT);
  loop.check(fixture, completed);
}

INSTANTIATE_TEST_SUITE_P(
    Awaits, NeverWaitingTaskTest,
    ::testing::Values(NeverWaiting{"SendWithRoom", prepare_nothing, send_with_room, check_sent},
                      NeverWaiting{"ReceiveQueued", fill_channel, receive_queued, check_received},
                      NeverWaiting{"AcquireAvailable", prepare_nothing, acquire_available, check_acquired},
                      NeverWaiting{"WriteReady", open_counter, write_ready, check_written},
                      NeverWaiting{"ComputeOnTask", prepare_nothing, compute_on_task, check_nothing}),
    [](const ::testing::TestParamInfo<NeverWaiting>& info) { return info.param.name; });

// A ready receive listed first always beats a cancellation that is ready too, also at the
// awaits where the task's budget runs out.
TEST(CooperativeBudgetTest, SelectInOrderPrefersAnEarlierReadyBranchWhenTheBudgetRunsOut) {
  Runtime runtime = Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    CancellationToken token;
    token.cancel();
    for (std::size_t i = 0; i < LOOP_LIMIT; ++i) {
      EXPECT_TRUE(tx.try_send(1).has_value());
      auto first = co_await select_in_order(rx.recv(), token.cancelled());
      if (first.index() != 0) {
        ADD_FAILURE() << "the cancellation won select " << i;
        co_return;
      }
    }
  }());
}

}  // namespace
}  // namespace platform::runtime::budget_test
