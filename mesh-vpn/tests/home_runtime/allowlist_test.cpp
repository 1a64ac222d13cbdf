// The admission's allowed-device list follows the device registry: a pending device enters
// only as the registration the registry still holds, a registry change during an
// installation costs a second pass rather than a stale list, the registry watch ends the
// leases of removed devices (never a password lease) and wakes the status on registry and
// pairing changes, and a pairing through an attached runtime ends with the device allowed.

#include "../pairing/host_fixtures.hpp"
#include "home_runtime/admission_adapters.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "runtime_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using admission::fixtures::identity;
using testing::RuntimeRig;

// Both ids are drawn afresh on each call, so calling this twice with the same number gives one
// identity but two unequal registrations. A test that must refer to the same registration again
// has to keep the returned value, while `identity(number)` is enough to ask about the device
// itself.
DeviceRegistration registration(std::uint16_t number) {
  return {identity(number), "Device" + std::to_string(number), platform::uuid::random_v4(),
          platform::uuid::random_v4()};
}

// Takes the device through the pending state, because confirming has to quote the pairing id and
// confirmation request id of the entry just inserted. An ASSERT in a plain void function returns
// from this helper alone, so after a failure the calling test still runs on.
void confirm(device_registry::DeviceRegistry& registry, const DeviceRegistration& device) {
  ASSERT_TRUE(registry.insert_pending(device));
  ASSERT_TRUE(registry.confirm(device.client_identity, device.pairing_id, device.confirmation_request_id));
}

// Copies the shared pointer out while the read guard is held and gives the guard up when the
// coroutine finishes. The caller keeps a stable controller across later installations, and
// comparing two results by pointer tells whether a new controller was installed in between.
rt::Task<std::shared_ptr<const admission::AccessController>> installed(GatewayAdmission& admission) {
  auto controller = co_await admission.access_controller().read();
  co_return *controller;
}

TEST(HomeAllowlist, APendingDeviceEntersOnlyAsTheRegistrationTheRegistryHolds) {
  struct PendingCase {
    const char* name;
    // Builds the registration handed to `apply_whitelist` from the two the registry knows, so a
    // case can pass one on unchanged or alter a single id.
    std::function<DeviceRegistration(const DeviceRegistration& pending, const DeviceRegistration& stable)> given;
    bool applied;
  };
  const std::vector<PendingCase> cases = {
      {"as recorded", [](const auto& pending, const auto&) { return pending; }, true},
      {"replaced by another pairing",
       [](auto pending, const auto&) {
         // The identity stays the same and just the pairing id differs. A check by identity alone
         // would wrongly accept this registration.
         pending.pairing_id = platform::uuid::random_v4();
         return pending;
       },
       false},
      {"another confirmation request",
       [](auto pending, const auto&) {
         // The same idea for the other id: a matching identity and pairing id must not be enough.
         pending.confirmation_request_id = platform::uuid::random_v4();
         return pending;
       },
       false},
      {"already confirmed", [](const auto&, const auto& stable) { return stable; }, true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      RuntimeRig rig(rt::clock());
      auto& registry = *rig.runtime->registry();
      const DeviceRegistration stable = registration(2);
      const DeviceRegistration pending = registration(1);
      // The helper passes through the pending state itself, so the stable device is completed
      // before the second one is inserted and left pending.
      confirm(registry, stable);
      CO_ASSERT_TRUE(registry.insert_pending(pending));
      const auto admission = rig.admission();
      // Sets the baseline: after this the installed list comes from the confirmed devices, and
      // `before` holds that controller for the pointer comparison below.
      auto synchronizing = rig.runtime->synchronize_whitelist(admission);
      auto synchronized = co_await std::move(synchronizing);
      CO_ASSERT_TRUE(synchronized && *synchronized);
      auto reading = installed(*admission);
      const auto before = co_await std::move(reading);

      const DeviceRegistration given = item.given(pending, stable);
      auto applying = rig.runtime->apply_whitelist(admission, given);
      auto applied = co_await std::move(applying);
      CO_ASSERT_TRUE(applied);
      EXPECT_EQ(*applied, item.applied);
      auto reading_after = installed(*admission);
      const auto after = co_await std::move(reading_after);
      EXPECT_TRUE(after->pub_key_allowed(stable.client_identity));
      // Being applied is not the same as admitting the pending device. With "already confirmed"
      // the call succeeds, but `given` is the stable device, so the expectation is true && false
      // and the pending device stays out. It is true && true just for "as recorded".
      EXPECT_EQ(after->pub_key_allowed(pending.client_identity),
                item.applied && given == pending);
      if (!item.applied) {
        // Compares pointers, not contents: a refused registration must leave the very same
        // controller in place, not an equal rebuilt one.
        EXPECT_EQ(after, before) << "nothing is installed";
      }
    });
  }
}

TEST(HomeAllowlist, ARegistryChangeDuringTheInstallationIsInstalledToo) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    auto& registry = *rig.runtime->registry();
    confirm(registry, registration(1));
    const auto admission = rig.admission();
    // Declared outside the block so that the task can be spawned while the read guard is held and
    // joined after the guard is gone. Joining inside the block would never finish, since the
    // installation waits for that guard.
    std::optional<rt::JoinHandle<VpnResult<bool>>> applying;
    {
      // The installation waits for the controller's write lock while the registry changes.
      auto locking = admission->access_controller().read();
      auto holding = co_await std::move(locking);
      applying = rt::spawn(rig.runtime->apply_whitelist(admission, std::nullopt));
      // Gives the spawned task a turn, so it has started and reached the lock before the second
      // device is confirmed. Without the pause it could begin after the change, and a single pass
      // would already contain both devices.
      co_await rt::sleep(1ms);
      confirm(registry, registration(2));
    }
    auto applied = co_await std::move(*applying);
    // Three layers are checked in order: the task was joined, the installation returned no error,
    // and its answer was true.
    CO_ASSERT_TRUE(applied && *applied && **applied);
    auto reading = installed(*admission);
    const auto controller = co_await std::move(reading);
    EXPECT_TRUE(controller->pub_key_allowed(identity(1)));
    EXPECT_TRUE(controller->pub_key_allowed(identity(2)));
  });
}

TEST(HomeAllowlist, TheWatchEndsRemovedDevicesLeasesButNeverPasswordLeases) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    auto& registry = *rig.runtime->registry();
    confirm(registry, registration(1));
    const auto admission = rig.admission();
    rt::CancellationToken token;
    auto watching = rt::spawn(watch_registry(rig.runtime, admission, token));
    // Lets the watch start before anything changes, so that the removal below reaches it as a new
    // change.
    co_await rt::sleep(1ms);

    auto paired = admission::fixtures::home_lease(identity(1), admission->address_pool(), 1, 0, {.clock = &rt::clock()});
    admission::PasswordCredential credential;
    credential.generation = 1;
    // Identity 3 was never put into the registry. A watch that ended leases for any identity
    // absent from the allowed list would end this one too; the password credential is what must
    // spare it.
    auto by_password = admission::fixtures::home_lease(identity(3), admission->address_pool(), 2, 0,
                                                       {.credential = credential, .clock = &rt::clock()});
    CO_ASSERT_TRUE(paired && by_password);
    auto admitting = admission::fixtures::admit(*admission, paired->entry);
    co_await std::move(admitting);
    auto admitting_password = admission::fixtures::admit(*admission, by_password->entry);
    co_await std::move(admitting_password);
    *rig.notified = 0;

    // The counter was cleared just before, so the expected 2 covers what follows the removal and
    // not the start of the watch or the admissions.
    auto removing = rig.runtime->remove_device(identity(1));
    auto removed = co_await std::move(removing);
    CO_ASSERT_TRUE(removed);
    const auto alive = [&](const admission::ClientLeaseHandle& lease) {
      return lease->is_active_at(admission->now_milliseconds());
    };
    // The lease ends in the watch's own task, some time after `remove_device` returns. The loop
    // gives it up to 100 steps of 10 ms, one second of virtual time, and stops as soon as the
    // lease is inactive.
    for (int step = 0; step < 100 && alive(paired->entry); ++step) {
      co_await rt::sleep(10ms);
    }
    EXPECT_FALSE(alive(paired->entry));
    EXPECT_TRUE(alive(by_password->entry));
    EXPECT_EQ(*rig.notified, 2) << "the removal and the watch's synchronisation";

    // A pairing change only wakes the status.
    auto reading = installed(*admission);
    const auto controller = co_await std::move(reading);
    rig.runtime->pairing()->notify_change();
    co_await rt::sleep(10ms);
    EXPECT_GT(*rig.notified, 2);
    auto reading_again = installed(*admission);
    // The same pointer as before the notification shows that no list was installed for a pairing
    // change.
    EXPECT_EQ(co_await std::move(reading_again), controller);

    token.cancel();
    auto ended = co_await std::move(watching);
    CO_ASSERT_TRUE(ended);
    // Cancellation is a regular end for the watch, so its result is a success and not an error.
    EXPECT_TRUE(*ended);
  });
}

TEST(HostReportingControl, ASubscriberSeesOnlyObservationsPublishedAfterItSubscribed) {
  device_registry::HostReportingControl control;
  const device_registry::ReportObservation first{1, {identity(1)}, device_registry::ReportStatus::available(), false};
  const device_registry::ReportObservation second{2, {}, device_registry::ReportStatus::unavailable(), true};
  control.publish(first);  // nobody listens yet
  auto watcher = control.subscribe();
  // Subscribing marks the value already held as seen: it can be borrowed, but it does not count as
  // a change.
  EXPECT_FALSE(watcher.has_changed().value());
  EXPECT_EQ(watcher.borrow(), first);
  control.publish(second);
  EXPECT_TRUE(watcher.has_changed().value());
  // Reading with `borrow_and_update` also marks the value as seen, which is why the next
  // `has_changed` is false. A plain `borrow` would leave the change outstanding.
  EXPECT_EQ(watcher.borrow_and_update(), second) << "the latest replaces the earlier";
  EXPECT_FALSE(watcher.has_changed().value());
}

using testing::allowing_host_report;

TEST(HomeHostSession, APairingThroughTheAttachedRuntimeEndsWithTheDeviceAllowed) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    RuntimeRig rig(rt::clock());
    rig.bind_account(testing::HOST_ID);
    const auto admission = rig.admission();
    // The workers and the token outlive the inner block, so the tasks can still be joined after
    // the runtime has been detached at its closing brace.
    WorkerSet workers;
    rt::CancellationToken token;
    {
      // Created before `attach`, so that leaving the block early through a failed CO_ASSERT also
      // runs its destructor.
      HomeHostDetach detach(rig.runtime);
      rig.runtime->attach(admission, rig.config()).spawn(workers, token);
      [[maybe_unused]] auto report = rt::spawn(allowing_host_report(rig.runtime));

      const auto created = rig.runtime->create_invitation();
      CO_ASSERT_TRUE(created);
      auto mesh = std::make_shared<pairing::testing::FakeMesh>();
      pairing::testing::TestDevice device(5, mesh, rt::clock().now() + 1h);
      auto& host = *rig.runtime->pairing();
      const auto invitation = *testing::read_invitation(created->text);
      const auto challenge = pairing::testing::challenge_of(device.begin(host, invitation));
      // The device computes the digest from its own view of the exchange. Host and device then
      // approve the same digest, which ties both decisions to this one pairing.
      const auto digest = device.own_transcript(invitation, challenge).digest;
      CO_ASSERT_TRUE(rig.runtime->decide(challenge.pair_id, pairing::ApproveDecision{digest}));
      CO_ASSERT_TRUE(device.send(host, pairing::message::Approve{challenge.pair_id, digest}));
      // Allows up to 100 seconds of virtual time for the workers to finish the enrollment and
      // leaves early once the state is Paired. If it never is, the loop still ends and the next
      // expectation reports it.
      for (int step = 0; step < 100 && !std::holds_alternative<pairing::PairingSnapshot::Paired>(
                                            host.status().snapshot.state);
           ++step) {
        co_await rt::sleep(1s);
      }
      EXPECT_TRUE(std::holds_alternative<pairing::PairingSnapshot::Paired>(host.status().snapshot.state));
      // One more second lets the workers settle before the installed list and the device listing
      // are read.
      co_await rt::sleep(1s);
      auto reading = installed(*admission);
      const auto controller = co_await std::move(reading);
      EXPECT_TRUE(controller->pub_key_allowed(device.identity));
      auto listing = rig.runtime->devices();
      const auto devices = co_await std::move(listing);
      EXPECT_EQ(devices, (std::vector{HostDevice{device.identity, device.name, true, false}}));
      // Cancelled while still attached; the detach follows at the closing brace, and the workers
      // are joined last.
      token.cancel();
    }
    auto joining = workers.join_all();
    auto outcomes = co_await std::move(joining);
    // Attaching spawned two workers, and both must end without an error although they were
    // cancelled.
    EXPECT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome && *outcome);
  });
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
