#pragma once
// A backend controller on its real multi-thread runtime, its real Home host runtime on a
// temporary folder and its real sharing hub, with a service whose runs end as each test
// scripts them. The status notifier records every
// change so a test waits for the state it needs.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "controller/controller.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::controller {

// How the next run of the scripted service ends.
struct RunScript {
  enum class Kind : std::uint8_t { EndAtOnce, EndWhenCancelled, IgnoreCancellation };
  Kind kind = Kind::EndWhenCancelled;
  VpnResult<void> result;
};

struct ControllerFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"controller-"};
  config::AppConfig gateway;

  std::mutex lock;
  std::condition_variable changed;
  std::vector<telemetry::BackendSnapshot> seen;
  std::deque<RunScript> runs;
  int service_runs = 0;
  std::shared_ptr<HomeHostRuntime> run_home;  // what the last run was handed
  // Released by the test; an ignoring run holds a blocking job on it.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();

  std::unique_ptr<BackendController> controller;

  ControllerFixture() {
    // The controller's sharing hub sweeps the downloads folder: the test's own, never the user's.
    ::setenv("XDG_DOWNLOAD_DIR", (folder / "Downloads").c_str(), 1);
    gateway.mode = config::VpnMode::Gateway;
    gateway.identity_path = folder / "mesh-vpn.key";
    EXPECT_TRUE(identity::IdentityStore::load_or_generate(gateway.identity_path));
    controller = std::move(*BackendController::create(seams()));
    // The notifier lives in the status state, so it reads the state through a plain pointer.
    controller->set_event_notifier([this, status = controller->status().get()] {
      std::lock_guard guard(lock);
      seen.push_back(status->snapshot());
      changed.notify_all();
    });
  }
  ~ControllerFixture() override {
    release_runs();
    controller.reset();
    ::unsetenv("XDG_DOWNLOAD_DIR");
  }

  // Ends the blocking jobs of ignoring runs.
  void release_runs() {
    if (!std::exchange(runs_released, true)) release->set_value();
  }
  bool runs_released = false;

  // Waits (at most 20 s) until the service has been called this often.
  bool wait_for_runs(int expected) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return service_runs == expected; });
  }

  Seams seams() {
    Seams made;
    made.service = [this](ServiceRun run) -> platform::runtime::Task<VpnResult<void>> {
      RunScript script;
      {
        std::lock_guard guard(lock);
        ++service_runs;
        run_home = run.home;
        changed.notify_all();
        if (!runs.empty()) {
          script = std::move(runs.front());
          runs.pop_front();
        }
      }
      if (script.kind == RunScript::Kind::EndWhenCancelled) {
        auto cancelled = run.token.cancelled();
        co_await cancelled;
      } else if (script.kind == RunScript::Kind::IgnoreCancellation) {
        auto job = platform::runtime::spawn_blocking([held = released] { held.wait(); });
        co_await std::move(job);
      }
      co_return script.result;
    };
    return made;
  }

  // Waits (at most 20 s) until a published status has this state and message.
  bool wait_for(telemetry::StatusCode state, std::string message) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] {
      return std::any_of(seen.begin(), seen.end(), [&](const telemetry::BackendSnapshot& snapshot) {
        return snapshot.state == state && snapshot.message == message;
      });
    });
  }
  int count(telemetry::StatusCode state) {
    std::lock_guard guard(lock);
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return s.state == state; }));
  }
};

}  // namespace mesh_vpn::controller
