#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"
#include "web_admin/administration.hpp"

namespace await_backend_test {

namespace web_admin = vantorel_host::web_admin;
using platform::runtime::Task;
using web_admin::BackendState;

class SteppedBackend final : public web_admin::Backend {
 public:
  web_admin::BackendSnapshot snapshot() const override { return {state, "", 0, 0, 0, 0, 0}; }
  std::expected<web_admin::HostView, unsigned> host_view() const override { return web_admin::HostView{}; }
  std::expected<void, unsigned> start() override { return {}; }
  void stop() override {}
  BackendState state = BackendState::Stopped;
};

TEST(AwaitBackend, FollowsTheStateThroughTheNotifier) {
  test_support::TemporaryFolder folder;
  test_support::run_on_virtual_clock([&]() -> Task<void> {
    auto backend = std::make_shared<SteppedBackend>();
    auto administration = std::make_shared<web_admin::Administration>(
        web_admin::AdministrationInputs{.backend = backend, .directory = folder.path()}, platform::runtime::now());

    backend->state = BackendState::Failed;
    EXPECT_EQ((co_await web_admin::await_backend(administration, true)).error(), 503u);
    EXPECT_TRUE(co_await web_admin::await_backend(administration, false)) << "a failed backend counts as stopped";

    backend->state = BackendState::Preparing;
    auto waiter = platform::runtime::spawn(web_admin::await_backend(administration, true));
    co_await platform::runtime::sleep(std::chrono::seconds(1));
    EXPECT_FALSE(waiter.is_finished()) << "still preparing";
    backend->state = BackendState::Running;
    administration->changes.notify_waiters();
    const auto reached = co_await waiter;
    EXPECT_TRUE(reached && *reached);
  });
}

}  // namespace await_backend_test
