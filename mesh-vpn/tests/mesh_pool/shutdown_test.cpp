// The bounded wait for the pool's own tasks at shutdown, on the virtual clock: one deadline
// for all of them, tasks that ignore it aborted, tasks already ended never delayed.

#include <gtest/gtest.h>

#include "mesh/pool.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

rt::Task<void> pool_task_finishing_after(platform::Duration wait, std::shared_ptr<int> finished, int mark) {
  co_await rt::sleep(wait);
  *finished += mark;
}

TEST(MeshPoolShutdownTest, PoolTasksShareOneThreeSecondDeadline) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto finished = std::make_shared<int>(0);
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(rt::spawn(pool_task_finishing_after(1s, finished, 1)));
    tasks.push_back(rt::spawn(pool_task_finishing_after(1h, finished, 10)));  // ignores every cancellation
    tasks.push_back(rt::spawn(pool_task_finishing_after(0s, finished, 100)));
    tasks.push_back(rt::spawn(pool_task_finishing_after(2900ms, finished, 1000)));
    tasks.push_back(rt::spawn(pool_task_finishing_after(10s, finished, 10000)));
    std::vector<rt::AbortHandle> watched;
    for (const auto& task : tasks) watched.push_back(task.abort_handle());
    const platform::Instant began = rt::now();
    auto joining = join_tasks_within(std::move(tasks), POOL_TASK_SHUTDOWN_WAIT);
    co_await std::move(joining);
    EXPECT_EQ(rt::now() - began, POOL_TASK_SHUTDOWN_WAIT);
    EXPECT_EQ(*finished, 1101) << "the tasks that ended within the 3 s, no other";
    for (const auto& task : watched) EXPECT_TRUE(task.is_finished());
  });
}

}  // namespace
}  // namespace mesh_vpn::mesh
