// Home forwarder retirement on the virtual clock: the task prunes at the lease deadline on
// its own wake-up, a lease removed elsewhere wakes it at once, cancellation ends a wait but
// not a retirement under way, and a failed retirement ends the task with the lease kept. A
// stopping service revokes every Home lease and retires each in turn.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "home_service_rig.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/home/retirement.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

struct RetirementScene {
  std::shared_ptr<testing::Journal> journal = std::make_shared<testing::Journal>();
  std::shared_ptr<testing::FakeHomeDevice> device = std::make_shared<testing::FakeHomeDevice>(journal);
  std::shared_ptr<admission::GatewayAdmission> admission = admission::GatewayAdmission::assemble(
      admission::fixtures::gateway_config({admission::fixtures::identity(1)}), false, nullptr,
      admission::HomePasswordAccess::disabled(), rt::clock());
  platform::Instant start = rt::now();
  std::vector<platform::Duration> retired_at;  // when each retirement began, from the start
  rt::CancellationToken cancellation;

  RetirementScene() {
    device->on_retire = [this]() -> rt::Task<void> {
      retired_at.push_back(rt::now() - start);
      co_return;
    };
  }
  rt::JoinHandle<VpnResult<void>> spawn_task() {
    return rt::spawn(retire_home_forwarders(device, admission, cancellation));
  }
  // A current Home lease of identity(number), renewed at the lease clock's now.
  rt::Task<admission::ClientLeaseHandle> admit(std::uint16_t number) {
    auto built =
        admission::fixtures::home_lease(admission::fixtures::identity(number), admission->address_pool(),
                                        number, admission->now_milliseconds(), {.clock = &rt::clock()});
    co_await admission::fixtures::admit(*admission, built->entry);
    co_return built->entry;
  }
  rt::Task<std::size_t> retired_count() {
    auto maps = co_await admission->leases().read();
    co_return maps->retired_sessions().size();
  }
};

TEST(HomeRetirementTest, LeasesAreRetiredAtTheirDeadlineOnTheTasksOwnWakeUp) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RetirementScene scene;
    admission::ClientLeaseHandle renewed = co_await scene.admit(1);
    admission::ClientLeaseHandle left = co_await scene.admit(2);
    auto task = scene.spawn_task();
    co_await rt::sleep(30s);
    CO_ASSERT_TRUE((co_await scene.admission->refresh_if_current(renewed)).has_value());
    co_await rt::sleep(70s);
    // The lease left alone went at 60 s, the one renewed at 30 s at 90 s, each by the task.
    const std::vector<platform::Duration> deadlines = {60s, 90s};
    EXPECT_EQ(scene.retired_at, deadlines);
    EXPECT_TRUE(left->authorization()->is_cancelled());
    EXPECT_TRUE(renewed->authorization()->is_cancelled());
    EXPECT_EQ(co_await scene.retired_count(), 0u);
    // Nothing but the test holds the leases now: their addresses go back with them.
    renewed.reset();
    left.reset();
    EXPECT_EQ(scene.admission->address_pool()->free_count(), admission::CLIENT_ADDRESS_COUNT);
    EXPECT_FALSE(task.is_finished());
    scene.cancellation.cancel();
    auto ended = co_await std::move(task);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
  });
}

TEST(HomeRetirementTest, ALeaseRemovedElsewhereWakesTheTaskAtOnce) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RetirementScene scene;
    auto task = scene.spawn_task();
    co_await rt::sleep(5s);
    const admission::ClientLeaseHandle lease = co_await scene.admit(1);
    co_await rt::sleep(5s);
    {
      // As a Replace commit or a removed device does.
      auto maps = co_await scene.admission->leases().write();
      maps->remove_entry(lease);
    }
    scene.admission->notify_lease_change();
    co_await rt::sleep(1s);
    const std::vector<platform::Duration> woken = {10s};
    EXPECT_EQ(scene.retired_at, woken);
    EXPECT_EQ(co_await scene.retired_count(), 0u);
    scene.cancellation.cancel();
    co_await std::move(task);
  });
}

TEST(HomeRetirementTest, CancellationEndsAWaitAtOnceButNotARetirementUnderWay) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RetirementScene scene;
    auto idle = scene.spawn_task();
    co_await rt::sleep(1h);
    EXPECT_FALSE(idle.is_finished());
    scene.cancellation.cancel();
    auto ended = co_await rt::timeout(1ms, std::move(idle));
    EXPECT_TRUE(ended.has_value());

    RetirementScene busy;
    rt::Notify released;
    busy.device->on_retire = [&released]() -> rt::Task<void> { co_await released.notified(); };
    co_await busy.admit(1);
    auto task = busy.spawn_task();
    co_await rt::sleep(61s);
    const std::vector<std::string> retiring = {"retire"};
    CO_ASSERT_EQ(busy.journal->lines(), retiring);
    busy.cancellation.cancel();
    co_await rt::sleep(10s);
    EXPECT_FALSE(task.is_finished());
    released.notify_one();
    auto finished = co_await std::move(task);
    CO_ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->has_value());
    // The retirement under way was completed and forgotten.
    EXPECT_EQ(co_await busy.retired_count(), 0u);
  });
}

TEST(HomeRetirementTest, AFailedRetirementEndsTheTaskAndTheLeaseStaysRetired) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RetirementScene scene;
    const VpnError changed = VpnError::security("Home retirement authorization changed");
    scene.device->retire_error = changed;
    co_await scene.admit(1);
    auto task = scene.spawn_task();
    auto ended = co_await rt::timeout(2min, std::move(task));
    CO_ASSERT_TRUE(ended.has_value());
    CO_ASSERT_TRUE(ended->has_value());
    CO_ASSERT_TRUE(!ended->value().has_value());
    EXPECT_EQ(to_string(ended->value().error()), to_string(changed));
    EXPECT_EQ(co_await scene.retired_count(), 1u);
  });
}

// Only the lease that was retired is forgotten: another one retired under the same session
// id stays.
TEST(HomeRetirementTest, FinishingForgetsOnlyTheRetiredLeaseItself) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RetirementScene scene;
    const admission::ClientLeaseHandle first = co_await scene.admit(1);
    auto twin = admission::fixtures::home_lease(
        admission::fixtures::identity(1), scene.admission->address_pool(), 1, 0, {.clock = &rt::clock()});
    {
      auto maps = co_await scene.admission->leases().write();
      maps->remove_entry(first);
    }
    co_await scene.admission->finish_home_retirement(twin->entry);
    EXPECT_EQ(co_await scene.retired_count(), 1u);
    co_await scene.admission->finish_home_retirement(first);
    EXPECT_EQ(co_await scene.retired_count(), 0u);
  });
}

TEST(HomeRetirementTest, AStoppingServiceRevokesEveryHomeLeaseAndRetiresEachUntilTheDeviceFails) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RetirementScene scene;
    admission::ClientLeaseHandle first = co_await scene.admit(1);
    admission::ClientLeaseHandle second = co_await scene.admit(2);
    co_await revoke_home_leases(*scene.admission);
    EXPECT_TRUE(first->authorization()->is_cancelled());
    EXPECT_TRUE(second->authorization()->is_cancelled());
    EXPECT_EQ(co_await scene.retired_count(), 2u);

    // The first failure ends the pass and leaves both retired.
    scene.device->retire_error = VpnError::state("device gone");
    auto failing = finish_home_retirements(*scene.device, *scene.admission);
    auto failed = co_await std::move(failing);
    CO_ASSERT_TRUE(!failed.has_value());
    EXPECT_EQ(to_string(failed.error()), to_string(VpnError::state("device gone")));
    EXPECT_EQ(scene.retired_at.size(), 1u);
    EXPECT_EQ(co_await scene.retired_count(), 2u);

    scene.device->retire_error.reset();
    auto finishing = finish_home_retirements(*scene.device, *scene.admission);
    auto finished = co_await std::move(finishing);
    EXPECT_TRUE(finished.has_value());
    EXPECT_EQ(scene.retired_at.size(), 3u);
    EXPECT_EQ(co_await scene.retired_count(), 0u);
  });
}

}  // namespace
}  // namespace mesh_vpn::service::home
