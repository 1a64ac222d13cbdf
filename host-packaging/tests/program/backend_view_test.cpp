// The administration's view of the backend over the real backend controller with a scripted
// service: the states it publishes, the start it refuses while one runs, the status that is
// unavailable without a Home host runtime, and the confirmed host it shows and starts.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "controller/controller.hpp"
#include "daemon/backend_view.hpp"
#include "host_views/devices.hpp"
#include "setup/setup.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_backend_view_test {
namespace {

namespace rt = platform::runtime;
using vantorel_host::daemon::BackendView;
using vantorel_host::web_admin::BackendState;

bool wait_for_state(const BackendView& view, BackendState state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (view.snapshot().state != state) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(BackendView, FollowsTheControllerAndRefusesASecondStart) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-backend-view-");
  auto config = vantorel_host::setup::initialize(home.path() / "vantorel-host.toml", {},
                                                 mesh_vpn::config::HostForwarding::Userspace, true, {});
  ASSERT_TRUE(config);
  std::filesystem::create_directory(home.path() / "administration");
  mesh_vpn::controller::Seams seams;
  seams.service = [](mesh_vpn::controller::ServiceRun run) -> rt::Task<mesh_vpn::VpnResult<void>> {
    co_await run.token.cancelled();
    co_return mesh_vpn::VpnResult<void>{};
  };
  auto created = mesh_vpn::controller::BackendController::create(std::move(seams));
  ASSERT_TRUE(created);
  std::shared_ptr<mesh_vpn::controller::BackendController> controller = std::move(*created);
  auto confirmed = std::make_shared<vantorel_host::host_views::ConfirmedHost>(*config, "Vantorel Home", false);
  BackendView view(controller, confirmed, vantorel_host::host_views::controller_devices(controller));

  // Nothing to show before the Home host runtime exists.
  ASSERT_FALSE(view.host_view());
  EXPECT_EQ(view.host_view().error(), 500u);
  ASSERT_TRUE(controller->enable_vantorel_pairing(home.path() / "administration", *config));
  const auto shown = view.host_view();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->host_forwarding, "userspace");
  EXPECT_EQ(shown->account_linked, false);
  EXPECT_EQ(shown->host_name, "Vantorel Home");
  EXPECT_EQ(shown->home_pairing.value("state", ""), "idle") << shown->home_pairing;
  EXPECT_TRUE(shown->pending_account_pairing.is_null());
  EXPECT_EQ(shown->devices, nlohmann::ordered_json::array()) << shown->devices;
  // A confirmed settings change is what the status shows next.
  auto changed = *config;
  changed.dns_servers = {*platform::net::parse_ip("192.0.2.53")};
  confirmed->replace(changed, std::string("Attic"));
  const auto after = view.host_view();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->host_name, "Attic");
  EXPECT_EQ(after->dns_servers, std::vector<std::string>{"192.0.2.53"});

  EXPECT_EQ(view.snapshot().state, BackendState::Stopped);
  const auto stopped_revision = view.snapshot().state_revision;
  ASSERT_TRUE(view.start());
  // The scripted service never says it is up: the run stays in preparation until stopped.
  EXPECT_EQ(view.snapshot().state, BackendState::Preparing);
  EXPECT_GT(view.snapshot().state_revision, stopped_revision);
  ASSERT_FALSE(view.start());
  EXPECT_EQ(view.start().error(), 409u);
  view.stop();
  EXPECT_TRUE(wait_for_state(view, BackendState::Stopped));
  // Stopped, it starts again.
  EXPECT_TRUE(view.start());
  view.stop();
  EXPECT_TRUE(wait_for_state(view, BackendState::Stopped));
}

}  // namespace
}  // namespace host_backend_view_test
