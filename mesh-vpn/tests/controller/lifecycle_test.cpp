// The backend controller's run lifecycle on its real runtime with a scripted service: the
// refusals that publish nothing, one run at a time until its end is recorded, a start made
// from the end's own notification, the end recording table, and a drop bounded while a run
// ignores its cancellation.

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"
#include "test_support/captured_log.hpp"

namespace mesh_vpn::controller {
namespace {

using telemetry::StatusCode;

TEST_F(ControllerFixture, AGatewayStartBeforeTheHostIsConfiguredPublishesNothing) {
  const auto refused = controller->start(gateway);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "service state error: Home host runtime is not configured");
  const auto status = controller->snapshot();
  EXPECT_EQ(status.revision, 0u);
  EXPECT_EQ(status.message, "Ready");
  EXPECT_FALSE(controller->is_active());
  EXPECT_FALSE(controller->home());
}

TEST_F(ControllerFixture, OneRunAtATimeUntilItsEndIsRecorded) {
  test_support::CapturedLog log("off,mesh_vpn::controller=warn");
  ASSERT_TRUE(controller->configure_host(folder.path(), gateway));
  const auto again = controller->configure_host(folder.path(), gateway);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "service state error: Home host runtime is already configured");

  runs.push_back({RunScript::Kind::EndWhenCancelled, std::unexpected(VpnError::mesh("relay lost"))});
  const auto sharing_before = controller->sharing_hub()->snapshot()->revision;
  ASSERT_TRUE(controller->start(gateway));
  ASSERT_TRUE(wait_for(StatusCode::Preparing, "Loading relay configuration"));
  ASSERT_TRUE(wait_for_runs(1));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(run_home, controller->home()) << "the run gets the configured Home host runtime";
  }
  const auto second = controller->start(gateway);
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()), "service state error: VPN is already running or stopping");

  // The end is recorded and the token cleared under one lock, and the notifier runs under
  // it: a start made as soon as the end is seen finds the controller idle.
  std::promise<VpnResult<void>> restarted;
  std::atomic<bool> fired{false};
  // The restart waits for the test's second stop, which would otherwise stop it if it came first.
  std::promise<void> stops_made;
  std::shared_future<void> stopped = stops_made.get_future().share();
  {
    std::lock_guard guard(lock);
    seen.clear();
  }
  controller->set_event_notifier([&, stopped, state = controller->status().get()] {
    const auto status = state->snapshot();
    if (status.state == StatusCode::Stopped && !fired.exchange(true)) {
      std::thread([&, stopped] {
        stopped.wait();
        restarted.set_value(controller->start(gateway));
      }).detach();
    }
  });
  controller->stop();
  controller->stop();  // publishes nothing new
  stops_made.set_value();
  auto outcome = restarted.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  EXPECT_TRUE(controller->is_active());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN mesh_vpn::controller VPN stopped during cleanup "
                                                  "error=mesh transport error: relay lost"});
  // The hub was marked disconnected once, at the end of the first run.
  const auto sharing = controller->sharing_hub()->snapshot();
  EXPECT_EQ(sharing->revision, sharing_before + 1);
  EXPECT_EQ(sharing->connection, 0);
  // The notifier above refers to this test's locals: it goes before they do, since the
  // fixture's stop of the restarted run would call it.
  controller->set_event_notifier([] {});
}

TEST_F(ControllerFixture, AFailedRunIsReportedOnceAndARefusedRestartStartsNothing) {
  test_support::CapturedLog log("off,mesh_vpn::controller=warn");
  ASSERT_TRUE(controller->configure_host(folder.path(), gateway));
  runs.push_back({RunScript::Kind::EndAtOnce, std::unexpected(VpnError::config("Home network is not configured"))});
  ASSERT_TRUE(controller->start(gateway));
  ASSERT_TRUE(wait_for(StatusCode::Failed, "configuration error: Home network is not configured"));
  EXPECT_FALSE(controller->is_active());
  EXPECT_EQ(count(StatusCode::Failed), 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR mesh_vpn::controller VPN failed "
                                                  "error=configuration error: Home network is not configured"});

  config::AppConfig invalid = gateway;
  invalid.whitelist_enabled = false;
  EXPECT_FALSE(controller->start(invalid));
  EXPECT_EQ(controller->snapshot().state, StatusCode::Failed);  // a refused start publishes nothing
  std::lock_guard guard(lock);
  EXPECT_EQ(service_runs, 1);
}

TEST_F(ControllerFixture, AClientRunEndsAtOnceWithTheNativeHomeText) {
  config::AppConfig client;
  client.identity_path = gateway.identity_path;
  client.home_client.emplace();
  client.home_client->sharing_visibility = home::sharing::SharingVisibility::Hidden;
  client.gateway_identity = *identity::IdentityStore::public_key(gateway.identity_path);
  const auto started = controller->start(client);
  ASSERT_TRUE(started) << to_string(started.error());
  ASSERT_TRUE(wait_for(StatusCode::Failed, to_string(VpnError::native_home(NativeHomeError::UnsupportedPlatform))));
  EXPECT_EQ(controller->sharing_hub()->visibility(), home::sharing::SharingVisibility::Hidden);
  std::lock_guard guard(lock);
  EXPECT_EQ(service_runs, 0);
}

TEST_F(ControllerFixture, ADropDuringAHungRunReturnsAndRecordsNoEnd) {
  ASSERT_TRUE(controller->configure_host(folder.path(), gateway));
  runs.push_back({RunScript::Kind::IgnoreCancellation, {}});
  ASSERT_TRUE(controller->start(gateway));
  ASSERT_TRUE(wait_for(StatusCode::Preparing, "Loading relay configuration"));
  ASSERT_TRUE(wait_for_runs(1));
  const auto status = controller->status();
  auto home = controller->home();
  {
    std::lock_guard guard(lock);
    run_home.reset();
  }
  controller.reset();  // waits at most 5 s for the held job, then lets it go
  EXPECT_EQ(status->snapshot().state, StatusCode::Stopping);
  EXPECT_EQ(status->snapshot().message, "Stopping VPN");
  // The released job lets the runtime's shut-down finish on its own thread; the Home host
  // runtime (with its HTTPS client) is let go here, not on that thread while the process exits.
  release_runs();
  for (int waited = 0; waited < 2000 && home.use_count() > 1; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(home.use_count(), 1);
  home.reset();
}

TEST(RecordServiceEnd, EachEndGivesItsStatusAndLogLine) {
  const VpnError cleanup = VpnError::kernel_forwarding({KernelForwardingError::WindowsCleanup{"route left"}});
  const VpnError failure = VpnError::mesh("relay lost");
  struct Row {
    bool cancelled;
    VpnResult<void> result;
    telemetry::StatusCode state;
    std::string line;
  };
  const std::vector<Row> rows = {
      {false, {}, StatusCode::Stopped, ""},
      {true, {}, StatusCode::Stopped, ""},
      {true, std::unexpected(failure), StatusCode::Stopped, "WARN mesh_vpn::controller VPN stopped during cleanup"},
      {false, std::unexpected(failure), StatusCode::Failed, "ERROR mesh_vpn::controller VPN failed"},
      {true, std::unexpected(cleanup), StatusCode::Failed,
       "ERROR mesh_vpn::controller Windows native forwarding did not finish cleanup"},
  };
  for (const Row& row : rows) {
    test_support::CapturedLog log("off,mesh_vpn::controller=warn");
    const auto status = telemetry::Telemetry::create(platform::system_clock());
    record_service_end(*status, row.cancelled, row.result);
    const auto snapshot = status->snapshot();
    EXPECT_EQ(snapshot.state, row.state) << row.line;
    if (row.result) {
      EXPECT_EQ(snapshot.message, "Stopped");
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(snapshot.message, row.state == StatusCode::Failed ? to_string(row.result.error()) : "Stopped");
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0], row.line + " error=" + to_string(row.result.error()));
    }
  }
}

}  // namespace
}  // namespace mesh_vpn::controller
