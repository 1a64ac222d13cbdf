// The device list and pairing over the real controller, its Home host runtime on a temporary
// folder and the maker's service double: the registry's devices and their removal, the
// pairing window each start asks the service for, and the refusals that end the invitation.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller_fixture.hpp"
#include "host_views/devices.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace {

namespace rt = platform::runtime;
using host_views_testing::ControllerRig;
using vantorel_host::web_admin::devices::EnrollmentFailure;
using vantorel_host::web_admin::devices::PairingError;
using vantorel_host::web_admin::devices::PairingState;

using HostDevices = ControllerRig;

// configure() is never called here, so the controller has no Home runtime. The ids and the device
// named below need not exist, because HostStopped is expected ahead of any answer about them.
TEST_F(HostDevices, WithoutAHomeRuntimeEveryCallAnswersHostStopped) {
  const auto devices = vantorel_host::host_views::controller_devices(controller);
  EXPECT_EQ(devices->list().error(), PairingError::HostStopped);
  EXPECT_EQ(devices->pairing().error(), PairingError::HostStopped);
  EXPECT_EQ(devices->cancel({1}).error(), PairingError::HostStopped);
  EXPECT_EQ(devices->decide({1}, {.reject = true}).error(), PairingError::HostStopped);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    auto removing = devices->remove(host_views_testing::device_identity(1));
    EXPECT_EQ((co_await std::move(removing)).error(), PairingError::HostStopped);
    auto creating = devices->create_invitation();
    EXPECT_EQ((co_await std::move(creating)).error(), PairingError::HostStopped);
    auto waiting = devices->await_pairing_change(0, std::chrono::seconds(55));
    EXPECT_EQ((co_await std::move(waiting)).error(), PairingError::HostStopped);
  });
}

// The runtime is configured but no run is attached: listing and removing work on the stored
// registry and need no running host.
TEST_F(HostDevices, ListsAndRemovesTheRegistrysDevices) {
  configure();
  const auto devices = vantorel_host::host_views::controller_devices(controller);
  const auto phone = host_views_testing::device_identity(1);
  // Put straight into the registry, without an invitation or the service. The quote and the markup
  // in the name must come back from list() unchanged.
  ASSERT_TRUE(controller->home()->registry()->insert_pending(
      {phone, "Anna's <b>phone</b>", platform::uuid::random_v4(), platform::uuid::random_v4()}));
  const auto listed = devices->list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].identity, phone);
  EXPECT_EQ((*listed)[0].display_name, "Anna's <b>phone</b>");
  // The entry was inserted as pending and nothing has confirmed it; no device has connected
  // either.
  EXPECT_FALSE((*listed)[0].confirmed);
  EXPECT_FALSE((*listed)[0].connected);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    // Asked while the phone is still registered, so the answer is about this identity and not
    // about an empty registry. The removal after it shows that the phone was left in place.
    auto unknown = devices->remove(host_views_testing::device_identity(2));
    EXPECT_EQ((co_await std::move(unknown)).error(), PairingError::UnknownDevice);
    auto removing = devices->remove(phone);
    EXPECT_TRUE(co_await std::move(removing));
  });
  EXPECT_TRUE(devices->list()->empty());
  // Saved: a fresh runtime on the same folder finds no device either.
  EXPECT_TRUE(mesh_vpn::home_runtime::HomeHostRuntime::load(folder.path(), identity,
                                                             mesh_vpn::telemetry::Telemetry::create(platform::system_clock()), {})
                  .value()
                  ->registry()
                  ->snapshot()
                  .registrations->empty());
}

// Both rows have a Home runtime, unlike the test without one. The first has no run attached and
// still answers HostStopped; the second has a run whose configuration names the host but whose
// folder holds no saved binding.
TEST_F(HostDevices, AStartWithoutALinkedRunIsRefusedBeforeAnyInvitation) {
  struct Case {
    const char* name;
    bool attached;
    PairingError error;
  };
  const Case cases[] = {{"not running", false, PairingError::HostStopped},
                        {"running without an account", true, PairingError::AccountNotLinked}};
  for (const Case& row : cases) {
    // Ends a run that an earlier row attached, so each row starts from a stopped host. The runtime
    // itself is kept and configured just once.
    detach.reset();
    if (!controller->home()) configure();
    if (row.attached) attach(false);
    const auto devices = vantorel_host::host_views::controller_devices(controller);
    test_support::run_current_thread([&]() -> rt::Task<void> {
      auto creating = devices->create_invitation();
      EXPECT_EQ((co_await std::move(creating)).error(), row.error) << row.name;
    });
    // A refusal at this point leaves the pairing Idle, whereas a start that fails at the service
    // leaves it Failed, as the next test shows.
    EXPECT_EQ(devices->pairing()->state, PairingState::Idle) << row.name;
  }
  // Checked after both rows: neither start got as far as a request to the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HostDevices, AStartOpensTheServicesWindowOrFailsTheInvitation) {
  attach(true);
  const auto devices = vantorel_host::host_views::controller_devices(controller);
  // Builds an answer relative to the end that the request itself asks for, so the rows do not
  // depend on the clock. With a shift of -200 on a requested 300 seconds, the service grants 100.
  const auto relative = [](long shift, int pending) {
    return [shift, pending](const maker_service::ReceivedRequest& request) -> std::optional<maker_service::ScriptedAnswer> {
      const auto end = nlohmann::json::parse(request.body)["expires_at"].get<std::int64_t>() + shift;
      return maker_service::ScriptedAnswer::json(
          200, R"({"expires_at":)" + std::to_string(end) + R"(,"pending_relays":)" + std::to_string(pending) + "}");
    };
  };
  struct Case {
    const char* name;
    maker_service::MakerService::Handler answer;
    std::optional<std::chrono::seconds> window;  // none: refused as pairing_unavailable
  };
  // The service may shorten the window but not extend it: one second past the requested end is
  // refused. So is a single pending relay, even with the whole window granted. Each refused row
  // follows another row on the same controller, so a start must also work after a Failed pairing.
  const Case cases[] = {
      {"the whole window", relative(0, 0), std::chrono::seconds(300)},
      {"a shorter window", relative(-200, 0), std::chrono::seconds(100)},
      {"relays pending", relative(0, 1), std::nullopt},
      {"a window past the requested end", relative(1, 0), std::nullopt},
      {"refused by the service",
       [](const maker_service::ReceivedRequest&) { return maker_service::ScriptedAnswer::json(503, "{}"); },
       std::nullopt},
  };
  // The double keeps its requests across rows, so the count grows by one for each start that
  // should reach it: three after the third row. The second start inside an opened row is not
  // counted, which proves that Busy is answered without asking the service.
  std::size_t requests = 0;
  for (const Case& row : cases) {
    service.set_handler(row.answer);
    test_support::run_current_thread([&]() -> rt::Task<void> {
      auto creating = devices->create_invitation();
      const auto opened = co_await std::move(creating);
      ++requests;
      const auto pairing = devices->pairing();
      CO_ASSERT_TRUE(pairing);
      if (!row.window) {
        CO_ASSERT_TRUE(!opened);
        EXPECT_EQ(opened.error(), PairingError::PairingUnavailable) << row.name;
        EXPECT_EQ(pairing->state, PairingState::Failed) << row.name;
        EXPECT_EQ(pairing->failure, EnrollmentFailure::RegistrationUnavailable) << row.name;
        // Leaves only this coroutine; the request checks below the run still apply to a refused
        // row.
        co_return;
      }
      CO_ASSERT_TRUE(opened);
      // The time left is counted down from the granted end, so up to two seconds may have passed:
      // for the 100 second window, 98 to 100 are accepted.
      EXPECT_GE(opened->time_left, *row.window - std::chrono::seconds(2)) << row.name;
      EXPECT_LE(opened->time_left, *row.window) << row.name;
      EXPECT_EQ(pairing->state, PairingState::Inviting) << row.name;
      EXPECT_EQ(pairing->invitation_id, opened->id) << row.name;
      EXPECT_LE(pairing->expires_in, std::chrono::duration_cast<std::chrono::milliseconds>(*row.window)) << row.name;
      EXPECT_FALSE(opened->text.empty());
      // One pairing at a time.
      auto again = devices->create_invitation();
      EXPECT_EQ((co_await std::move(again)).error(), PairingError::Busy) << row.name;
      // Cancelling also frees the controller for the next row, which would otherwise be refused as
      // Busy. A second cancel finds the invitation gone and answers Changed.
      EXPECT_TRUE(devices->cancel(opened->id)) << row.name;
      EXPECT_EQ(devices->cancel(opened->id).error(), PairingError::Changed) << row.name;
    });
    const auto received = service.requests();
    ASSERT_EQ(received.size(), requests) << row.name;
    EXPECT_EQ(received.back().target, "/api/hosts/" + std::string(host_views_testing::HOST_ID_TEXT) + "/device-pairing");
    ASSERT_TRUE(received.back().proof);
    // The double knows the host by the identity the fixture registered, so an accepted proof shows
    // that the request was signed with that host's key.
    EXPECT_EQ(*received.back().proof, maker_service::ProofVerdict::Accepted) << row.name;
  }
}

TEST_F(HostDevices, TheLongPollEndsAtAChangeOrWhenTheInvitationExpires) {
  attach(true);
  const auto devices = vantorel_host::host_views::controller_devices(controller);
  // A window of two seconds: the wait ends when the invitation expires, not at its own bound.
  service.set_handler([](const maker_service::ReceivedRequest& request) -> std::optional<maker_service::ScriptedAnswer> {
    // The start asks for an end 300 seconds away, so taking off 298 leaves the two seconds.
    const auto end = nlohmann::json::parse(request.body)["expires_at"].get<std::uint64_t>() - 298;
    return maker_service::ScriptedAnswer::json(200, R"({"pending_relays":0,"expires_at":)" + std::to_string(end) + "}");
  });
  test_support::run_current_thread([&]() -> rt::Task<void> {
    const auto before = devices->pairing();
    CO_ASSERT_TRUE(before);
    // Nothing changes: the wait ends at its bound with the same revision.
    auto idle = devices->await_pairing_change(before->revision, std::chrono::milliseconds(50));
    const auto unchanged = co_await std::move(idle);
    CO_ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->revision, before->revision);

    // The waiter is spawned and given a turn before the invitation is made. Started later, it
    // would find the revision already changed and would not show that a sleeping wait is woken.
    auto waiting = rt::spawn(devices->await_pairing_change(before->revision, std::chrono::seconds(55)));
    co_await rt::yield_now();
    auto creating = devices->create_invitation();
    const auto opened = co_await std::move(creating);
    CO_ASSERT_TRUE(opened);
    const auto woken = co_await std::move(waiting);
    // There are two results to check: the outer one says that the spawned task finished, the inner
    // one that the wait returned a pairing.
    CO_ASSERT_TRUE(woken && *woken);
    EXPECT_NE((*woken)->revision, before->revision);

    // The revision is taken again once the invitation is open; with the older one the next wait
    // would end at once, still Inviting.
    const auto inviting = devices->pairing();
    CO_ASSERT_TRUE(inviting && inviting->state == PairingState::Inviting);
    auto expiring = devices->await_pairing_change(inviting->revision, std::chrono::seconds(55));
    // Thirty seconds lie between the expiry after two and the wait's own bound of 55, so a wait
    // that slept through the expiry fails here.
    auto bounded = rt::timeout(std::chrono::seconds(30), std::move(expiring));
    const auto expired = co_await std::move(bounded);
    CO_ASSERT_TRUE(expired && *expired);
    EXPECT_EQ((*expired)->state, PairingState::Expired);
  });
  // The run is still attached, so a decision that matches no waiting pairing is answered with
  // Changed and not with HostStopped.
  EXPECT_EQ(devices->decide({7}, {.reject = true}).error(), PairingError::Changed);
}

}  // namespace
