// The tray's event loop with a recording shell and scripted worker bodies.

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tray/icon.hpp"
#include "tray/tray.hpp"

namespace host_tray_test {
namespace {

using vantorel_host::Error;
using namespace vantorel_host::tray;
namespace rt = platform::runtime;

class RecordingShell final : public Shell {
 public:
  std::expected<void, Error> build(UpdateProxy clicks) override {
    if (failure) return std::unexpected(Error(*failure));
    clicks_.emplace(std::move(clicks));
    if (on_built) on_built(*clicks_);
    return {};
  }
  void enable(bool enabled) override { enabled_calls.push_back(enabled); }
  void remove() override { removed = true; }

  std::optional<std::string> failure;
  std::function<void(UpdateProxy&)> on_built;
  std::vector<bool> enabled_calls;
  bool removed = false;

 private:
  std::optional<UpdateProxy> clicks_;
};

// The next action, polled with a generous bound.
std::optional<Action> next_action(rt::mpsc::Receiver<Action>& actions) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto action = actions.try_recv()) return *action;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

Update click(std::string identifier) { return Update{Update::Menu{std::move(identifier)}}; }

TEST(Tray, OneActionInFlightAlertsWithTheWholeChainAndQuitEndsTheWorker) {
  RecordingShell shell;
  std::atomic<bool> clicked{false};
  std::optional<UpdateProxy> clicks;
  std::thread clicker;
  shell.on_built = [&](UpdateProxy& proxy) {
    clicks = proxy;
    clicker = std::thread([&, proxy] {
      proxy.send(click("stop"));
      proxy.send(click("stop"));  // while the first is pending: dropped
      proxy.send(click("reboot"));
      clicked = true;
    });
  };
  std::vector<Action> seen;
  std::string thread_name;
  std::vector<std::string> alerts;
  const Alert alert = [&](const std::string& message) -> std::expected<void, Error> {
    alerts.push_back(message);
    clicks->send(click("quit"));
    return std::unexpected(Error("no desktop"));
  };
  WorkerBody body = [&](rt::mpsc::Receiver<Action> actions, rt::CancellationToken, UpdateProxy updates)
      -> std::expected<void, Error> {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_name = name;
    for (auto action = next_action(actions); action; action = next_action(actions)) {
      seen.push_back(*action);
      if (*action == Action::Quit) return {};
      while (!clicked) std::this_thread::yield();
      updates.send(Update{Update::ActionFinished{Error("the VPN did not stop").context("Stop VPN failed")}});
    }
    return std::unexpected(Error("no action"));
  };
  const auto result = run(std::move(body), shell, alert);
  clicker.join();
  EXPECT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(seen, (std::vector<Action>{Action::Stop, Action::Quit}));
  EXPECT_EQ(alerts, std::vector<std::string>{"Stop VPN failed: the VPN did not stop"});
  // Disabled for the stop, enabled when it finished, disabled for good by quit.
  EXPECT_EQ(shell.enabled_calls, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(shell.removed);
  EXPECT_EQ(thread_name, WORKER_THREAD_NAME.substr(0, 15));
}

TEST(Tray, TheResultCombinesTheShellAndTheWorker) {
  struct Row {
    std::optional<std::string> shell_failure;
    std::function<std::expected<void, Error>()> worker;
    std::string expected;  // empty: success
  };
  const std::vector<Row> rows = {
      {"no status notifier host", [] { return std::expected<void, Error>{}; },
       "cannot keep Vantorel accessible in the tray: no status notifier host"},
      {std::nullopt, []() -> std::expected<void, Error> { throw std::runtime_error("boom"); },
       "the Vantorel host task panicked"},
      {"no display", []() -> std::expected<void, Error> { throw std::runtime_error("boom"); },
       "the Vantorel host task panicked"},
      {std::nullopt, [] { return std::expected<void, Error>(std::unexpected(Error("server ended"))); }, "server ended"},
  };
  for (const auto& row : rows) {
    RecordingShell shell;
    shell.failure = row.shell_failure;
    std::atomic<bool> saw_cancellation{false};
    WorkerBody body = [&](rt::mpsc::Receiver<Action>, rt::CancellationToken token, UpdateProxy) {
      // A shell that failed cancels the worker; otherwise the worker ends by itself.
      if (row.shell_failure) {
        while (!token.is_cancelled()) std::this_thread::yield();
        saw_cancellation = true;
      }
      return row.worker();
    };
    const auto result = run(std::move(body), shell, [](const std::string&) { return std::expected<void, Error>{}; });
    ASSERT_FALSE(result) << row.expected;
    EXPECT_EQ(result.error().to_string(), row.expected);
    EXPECT_EQ(saw_cancellation.load(), row.shell_failure.has_value()) << row.expected;
  }
}

}  // namespace
}  // namespace host_tray_test

namespace host_tray_test {
namespace {

TEST(TrayShells, TheIconIsARoundedSquareWithAHouse) {
  const auto pixels = vantorel_host::tray::icon_pixels();
  const auto at = [&](std::size_t x, std::size_t y) {
    const auto* p = &pixels[(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;  // transparent corners
  }
  EXPECT_EQ(at(3, 16), (std::array<int, 4>{234, 86, 50, 255}));   // the square
  EXPECT_EQ(at(16, 6), (std::array<int, 4>{252, 228, 212, 255}));  // the roof's top
  EXPECT_EQ(at(16, 22), (std::array<int, 4>{234, 86, 50, 255}));  // inside the door
}

TEST(TrayShells, WithoutADisplayTheDesktopShellFailsAndTheTrayNamesIt) {
  const char* display = std::getenv("DISPLAY");
  const std::string kept = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto shell = desktop_shell();
  if (!shell) GTEST_SKIP() << "built without the desktop tray";
  WorkerBody body = [](rt::mpsc::Receiver<Action>, rt::CancellationToken token, UpdateProxy) {
    while (!token.is_cancelled()) std::this_thread::yield();
    return std::expected<void, Error>{};
  };
  const auto result = run(std::move(body), **shell, [](const std::string&) { return std::expected<void, Error>{}; });
  if (display) ::setenv("DISPLAY", kept.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "cannot keep Vantorel accessible in the tray: no desktop display is available");
}

}  // namespace
}  // namespace host_tray_test
