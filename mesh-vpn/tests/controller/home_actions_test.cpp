// The administration's Home questions and actions through the controller: before the host
// is configured every one answers host_stopped or none and changes nothing; once it is, each
// reaches the real Home host runtime on the temporary folder (device list, settings files,
// the pairing host of an attached run).

#include <gtest/gtest.h>

#include "../home_runtime/runtime_fixtures.hpp"
#include "controller_fixtures.hpp"
#include "home_runtime/settings_files.hpp"
#include "host_pairing/files.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::controller {
namespace {

namespace rt = platform::runtime;
using home_runtime::HomePairingError;

namespace home_actions {

pairing::PairInvitationId invitation_id(std::uint8_t fill) {
  std::array<std::uint8_t, pairing::PAIR_ID_LEN> bytes{};
  bytes.fill(fill);
  return pairing::PairInvitationId::from_bytes(bytes).value();
}

pairing::PairSessionId session_id(std::uint8_t fill) {
  std::array<std::uint8_t, pairing::PAIR_ID_LEN> bytes{};
  bytes.fill(fill);
  return pairing::PairSessionId::from_bytes(bytes).value();
}

}  // namespace home_actions

using home_actions::invitation_id;
using home_actions::session_id;

TEST_F(ControllerFixture, TheSharingHubStartsVisibleAndItsChangesNotifyTheStatus) {
  const auto& hub = controller->sharing_hub();
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->visibility(), home::sharing::SharingVisibility::Visible);
  std::size_t before = 0;
  {
    std::lock_guard guard(lock);
    before = seen.size();
  }
  hub->set_visibility(home::sharing::SharingVisibility::Hidden);
  std::lock_guard guard(lock);
  EXPECT_EQ(seen.size(), before + 1) << "one change, one notification";
  EXPECT_EQ(hub->snapshot()->visibility, 1);
}

TEST_F(ControllerFixture, WithoutARuntimeEveryHomeActionAnswersHostStoppedOrNone) {
  EXPECT_FALSE(controller->home_pairing_snapshot());
  EXPECT_FALSE(controller->home_password_access());
  EXPECT_FALSE(controller->home_file_sharing());
  EXPECT_EQ(controller->cancel_home_pairing(invitation_id(1)).error(), HomePairingError::HostStopped);
  EXPECT_EQ(controller->decide_home_pairing(session_id(1), pairing::DeclineDecision{}).error(),
            HomePairingError::HostStopped);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    auto listing = controller->devices();
    const auto devices = co_await std::move(listing);
    CO_ASSERT_TRUE(!devices);
    EXPECT_EQ(devices.error(), HomePairingError::HostStopped);
    auto creating = controller->create_home_pairing_invitation();
    const auto created = co_await std::move(creating);
    CO_ASSERT_TRUE(!created);
    EXPECT_EQ(created.error(), HomePairingError::HostStopped);
    auto removing = controller->remove_device("device");
    const auto removed = co_await std::move(removing);
    CO_ASSERT_TRUE(!removed);
    EXPECT_EQ(removed.error(), HomePairingError::HostStopped);
    auto waiting = controller->wait_home_pairing_change(0);
    EXPECT_FALSE(co_await std::move(waiting));
    auto password = home::HomeAccessPassword::create(std::string_view("a long access password")).value();
    auto setting_password = controller->set_home_access_password(std::move(password));
    EXPECT_FALSE(co_await std::move(setting_password));
    auto setting_sharing = controller->set_home_file_sharing(false);
    EXPECT_FALSE(co_await std::move(setting_sharing));
  });
  // Nothing was written for a runtime that does not exist.
  EXPECT_FALSE(std::filesystem::exists(folder / home_runtime::file_sharing::FILE_NAME));
  EXPECT_EQ(controller->snapshot().revision, 0u);
}

TEST_F(ControllerFixture, TheHomeViewsAndSettingsReachTheConfiguredRuntime) {
  ASSERT_TRUE(controller->configure_host(folder.path(), gateway));
  const auto runtime = controller->home();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(controller->home_password_access(), runtime->password_access_status());
  EXPECT_FALSE(controller->home_password_access()->configured);
  EXPECT_EQ(controller->home_file_sharing(), runtime->file_sharing());

  const auto device = admission::fixtures::identity(1);
  const device_registry::DeviceRegistration registration{device, "Anna's phone", platform::uuid::random_v4(),
                                                         platform::uuid::random_v4()};
  ASSERT_TRUE(runtime->registry()->insert_pending(registration));

  test_support::run_current_thread([&]() -> rt::Task<void> {
    auto listing = controller->devices();
    const auto devices = co_await std::move(listing);
    CO_ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, (std::vector<HostDevice>{{device, "Anna's phone", false, false}}));

    auto off = controller->set_home_file_sharing(false);
    const auto turned_off = co_await std::move(off);
    CO_ASSERT_TRUE(turned_off && *turned_off);
    EXPECT_EQ(controller->home_file_sharing(), std::optional<bool>(false));
    EXPECT_FALSE(home_runtime::file_sharing::load_file_sharing(folder.path()).value().borrow());

    auto password = home::HomeAccessPassword::create(std::string_view("a long access password")).value();
    auto setting = controller->set_home_access_password(std::move(password));
    const auto set = co_await std::move(setting);
    CO_ASSERT_TRUE(set && *set);
    EXPECT_TRUE(controller->home_password_access()->configured);

    auto removing_unknown = controller->remove_device(admission::fixtures::identity(2));
    const auto unknown = co_await std::move(removing_unknown);
    CO_ASSERT_TRUE(!unknown);
    EXPECT_EQ(unknown.error(), HomePairingError::UnknownDevice);
    auto removing = controller->remove_device(device);
    CO_ASSERT_TRUE(co_await std::move(removing));
    auto relisting = controller->devices();
    const auto after = co_await std::move(relisting);
    CO_ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
  });
}

TEST_F(ControllerFixture, PairingOfAnAttachedRunGoesThroughTheController) {
  ASSERT_TRUE(controller->configure_host(folder.path(), gateway));
  const auto runtime = controller->home();
  config::AppConfig linked = admission::fixtures::gateway_config();
  linked.identity_path = gateway.identity_path;
  linked.vantorel = config::VantorelHostConfig{home_runtime::testing::HOST_ID, "Home Mac"};
  ASSERT_TRUE(host_pairing::account::save(folder.path(), linked));
  const auto admission = admission::GatewayAdmission::assemble(linked, false, runtime->pairing(), runtime->password_access(),
                                                    platform::system_clock());
  auto session = runtime->attach(admission, linked);
  home_runtime::HomeHostDetach detach(runtime);

  const auto before = controller->home_pairing_snapshot();
  ASSERT_TRUE(before);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    // A waiter registered before the change is woken by it.
    auto waiting = rt::spawn(controller->wait_home_pairing_change(before->revision));
    co_await rt::yield_now();
    auto creating = controller->create_home_pairing_invitation();
    const auto created = co_await std::move(creating);
    CO_ASSERT_TRUE(created);
    const auto joined = co_await std::move(waiting);
    CO_ASSERT_TRUE(joined && *joined);
    const auto& changed = **joined;
    EXPECT_NE(changed.revision, before->revision);
    const auto* inviting = std::get_if<pairing::PairingSnapshot::Inviting>(&changed.snapshot.state);
    CO_ASSERT_TRUE(inviting != nullptr);
    EXPECT_EQ(inviting->invitation_id, created->invitation_id);
    const auto invitation = home_runtime::testing::read_invitation(created->text);
    CO_ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->host_identity, runtime->host_identity());

    auto again = controller->create_home_pairing_invitation();
    const auto busy = co_await std::move(again);
    CO_ASSERT_TRUE(!busy);
    EXPECT_EQ(busy.error(), HomePairingError::Busy);
  });
  EXPECT_EQ(controller->decide_home_pairing(session_id(7), pairing::DeclineDecision{}).error(),
            HomePairingError::Changed);
  const auto current = controller->home_pairing_snapshot();
  const auto* inviting = std::get_if<pairing::PairingSnapshot::Inviting>(&current->snapshot.state);
  ASSERT_NE(inviting, nullptr);
  EXPECT_TRUE(controller->cancel_home_pairing(inviting->invitation_id));
  EXPECT_EQ(controller->cancel_home_pairing(inviting->invitation_id).error(), HomePairingError::Changed);
  EXPECT_FALSE(std::holds_alternative<pairing::PairingSnapshot::Inviting>(
      controller->home_pairing_snapshot()->snapshot.state));
}

}  // namespace
}  // namespace mesh_vpn::controller
