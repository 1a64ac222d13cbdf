// Enrollment of a paired device on the virtual clock, with the real device registry on real
// files, a fake host report that answers each registry change, and a fake allowed-device list:
// every road ends in the pairing's outcome, and a failure anywhere after the device was
// recorded leaves the registry (in memory and on disk) and the allowed list without it.

#include "home_runtime/enrollment/enrollment.hpp"

#include <chrono>
#include <functional>

#include "../pairing/host_fixtures.hpp"
#include "../pairing/pairing_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_runtime::enrollment {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using pairing::EnrollmentFailure;
using pairing::PairingSnapshot;
using pairing::testing::FakeMesh;
using pairing::testing::TestDevice;

// Keeps the allowed set in memory but takes its contents from the real registry, so a device the
// enrollment failed to withdraw from the registry would show up here as well. The registry is
// shared with the enrollment and the fake report.
class FakeAllowlist final : public DeviceAllowlist {
 public:
  explicit FakeAllowlist(std::shared_ptr<device_registry::DeviceRegistry> registry)
      : registry_(std::move(registry)) {}

  // Looked at before anything else in `apply_whitelist`, so a forced failure leaves `allowed` as
  // it was.
  bool fail_apply = false;
  std::set<std::string> allowed;
  // Counts the rebuilds, so a failed road can prove that the list was really synchronised and did
  // not just happen to lack the device.
  int synchronized = 0;

  rt::Task<VpnResult<bool>> apply_whitelist(device_registry::DeviceRegistration pending) override {
    if (fail_apply) co_return std::unexpected(VpnError::state("allowlist refused"));
    // Compares the whole registration, ids included. A device replaced by another pairing gives
    // false, which is a refusal and not an error.
    if (registry_->registration(pending.client_identity) != pending) co_return false;
    allowed = confirmed();
    // The pending device is not among the confirmed ones yet, so it has to be added to the rebuilt
    // set by hand.
    allowed.insert(pending.client_identity);
    co_return true;
  }
  rt::Task<VpnResult<void>> synchronize_whitelist() override {
    ++synchronized;
    allowed = confirmed();
    co_return VpnResult<void>();
  }

 private:
  std::set<std::string> confirmed() const {
    const auto list = registry_->confirmed_revision().confirmed;
    return {list->begin(), list->end()};
  }
  std::shared_ptr<device_registry::DeviceRegistry> registry_;
};

// How the fake host report answers a registry revision (none: it stays silent).
using Answer =
    std::function<std::vector<ReportObservation>(std::uint64_t revision, const std::string& client)>;

// Plays the service side: each registry change is answered with whatever `answer` gives for that
// revision. It runs until `changed()` reports an error, which is its sole way out of the loop.
rt::Task<void> fake_host_report(std::shared_ptr<device_registry::DeviceRegistry> registry,
                                std::shared_ptr<HostReportingControl> reporting, Answer answer,
                                std::string client, platform::Duration delay) {
  auto changes = registry->subscribe();
  for (;;) {
    auto changing = changes.changed();
    auto changed = co_await std::move(changing);
    if (!changed) co_return;
    // Takes the newest revision and marks it seen before sleeping. Changes that arrive during the
    // delay or between the answers start another round, and several of them collapse into one
    // round for the latest revision.
    const std::uint64_t revision = changes.borrow_and_update();
    co_await rt::sleep(delay);
    // One at a time, so that the enrollment sees each.
    for (auto& observation : answer(revision, client)) {
      reporting->publish(std::move(observation));
      // The reporting control keeps just its latest observation. Without the pause a second
      // publish would replace the first before the enrollment had run, and the stale answer would
      // never be seen.
      co_await rt::sleep(1s);
    }
  }
}

ReportObservation available(std::uint64_t revision, std::set<std::string> allowed) {
  return {revision, std::move(allowed), ReportStatus::available(), false};
}

struct Road {
  const char* name;
  Answer answer;
  std::optional<EnrollmentFailure> failure;  // none: paired
  bool fail_apply = false;
  // What the context's precheck returns for this road. It stands apart from `failure`, the
  // expected outcome, although the one road that uses it has the same value in both.
  std::optional<EnrollmentFailure> precheck = std::nullopt;
  // The pairing ends (as when the runtime detaches) while the service has not answered yet.
  bool pairing_ends_meanwhile = false;
};

TEST(HomeDeviceEnrollment, EveryRoadEndsInTheOutcomeAndAFailureLeavesNoDeviceBehind) {
  const Answer confirm = [](std::uint64_t revision, const std::string& client) {
    return std::vector{available(revision, {client})};
  };
  const std::vector<Road> roads = {
      {"confirmed", confirm, std::nullopt},
      {"a stale answer first",
       [](std::uint64_t revision, const std::string& client) {
         // For revision 5 this publishes 4 and then 5. The first already lists the device but
         // speaks of an older registry, so the enrollment must go on waiting for the second.
         return std::vector{available(revision - 1, {client}), available(revision, {client})};
       },
       std::nullopt},
      {"not in the allowed set",
       [](std::uint64_t r, const std::string&) { return std::vector{available(r, {})}; },
       EnrollmentFailure::Rejected},
      {"identity owned elsewhere",
       [](std::uint64_t r, const std::string&) {
         return std::vector{
             ReportObservation{r, {}, ReportStatus::rejected(ReportRejection::IdentityOwnership), false}};
       },
       EnrollmentFailure::IdentityOwnership},
      {"service unavailable",
       [](std::uint64_t r, const std::string&) {
         return std::vector{ReportObservation{r, {}, ReportStatus::unavailable(), false}};
       },
       EnrollmentFailure::RegistrationUnavailable},
      {"no answer before the deadline",
       [](std::uint64_t, const std::string&) { return std::vector<ReportObservation>{}; },
       EnrollmentFailure::RegistrationUnavailable},
      {"allowlist fails midway", confirm, EnrollmentFailure::Unspecified, true},
      {"host not linked", confirm, EnrollmentFailure::AccountNotLinked, false,
       EnrollmentFailure::AccountNotLinked},
      {"confirmed after the pairing ended", confirm, EnrollmentFailure::Unspecified, false, std::nullopt,
       true},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    test_support::TemporaryFolder folder("enrollment-");
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      // Backed by files in this road's own folder, so that the same folder can be loaded a second
      // time at the end to see what reached the disk.
      auto registry =
          device_registry::DeviceRegistry::load(folder.path(), pairing::testing::host_identity()).value();
      auto reporting = std::make_shared<HostReportingControl>();
      auto allowlist = std::make_shared<FakeAllowlist>(registry);
      allowlist->fail_apply = road.fail_apply;
      pairing::testing::AttachedHost attached(rt::clock());
      auto& host = *attached.host;
      int notified = 0;
      // The context shares the registry, reporting control and allowed list with the fakes, so
      // both sides act on the same objects. The two lambdas refer to `road` and `notified`, which
      // outlive the enrollment because it is joined before this coroutine ends.
      EnrollmentContext context{attached.host,
                                registry,
                                reporting,
                                allowlist,
                                std::make_shared<rt::Semaphore>(1),
                                [&] { return road.precheck; },
                                [&] { ++notified; }};
      auto mesh = std::make_shared<FakeMesh>();
      TestDevice device(7, mesh, rt::clock().now() + 1h);

      rt::CancellationToken token;
      // The delay sets the order in the road where the pairing ends early: the pairing is over
      // after 5 seconds, the confirming answer comes after 10. The other roads answer without
      // delay.
      [[maybe_unused]] auto report = rt::spawn(fake_host_report(
          registry, reporting, road.answer, device.identity, road.pairing_ends_meanwhile ? 10s : 0s));
      auto enrolling = rt::spawn(run(context, std::move(attached.commits), token));

      const auto invitation = host.create(pairing::testing::host_identity()).value().invitation;
      const auto challenge = pairing::testing::challenge_of(device.begin(host, invitation));
      const auto digest = device.own_transcript(invitation, challenge).digest;
      CO_ASSERT_TRUE(device.send(host, pairing::message::Approve{challenge.pair_id, digest}));
      if (road.pairing_ends_meanwhile) {
        co_await rt::sleep(5s);
        {
          // Ends the pairing from outside by clearing the active one, setting the outcome and
          // raising the revision, all under one lock so that no reader sees half of it. The inner
          // block releases the lock before the notification and the long sleep.
          auto locked = host.state();
          locked.state.active.reset();
          locked.state.outcome = PairingSnapshot{PairingSnapshot::Failed{EnrollmentFailure::Unspecified}};
          ++locked.state.revision;
        }
        host.notify_change();
        // Runs well past the 10-second answer, so the late confirmation has been handled by the
        // time the registry is checked.
        co_await rt::sleep(30s);
      }
      // Waits up to 400 seconds of virtual time, enough for the silent service to run into the
      // deadline. In the road that ended the pairing by hand the state is already Failed and the
      // loop body does not run.
      for (int step = 0;
           step < 400 && std::holds_alternative<PairingSnapshot::Comparing>(host.status().snapshot.state);
           ++step) {
        co_await rt::sleep(1s);
      }
      const PairingSnapshot::State outcome = host.status().snapshot.state;
      if (road.failure) {
        EXPECT_EQ(outcome, PairingSnapshot::State(PairingSnapshot::Failed{*road.failure}));
      } else {
        EXPECT_TRUE(std::holds_alternative<PairingSnapshot::Paired>(outcome));
      }
      // Exactly one notification per road, on success and on failure alike, and also when the
      // precheck refuses at once.
      EXPECT_EQ(notified, 1);

      // Memory, disk and the allowed list agree: the device is there exactly when paired.
      const bool paired = std::holds_alternative<PairingSnapshot::Paired>(outcome);
      const auto held = registry->registration(device.identity);
      EXPECT_EQ(held.has_value(), paired);
      // Reads as an implication: if the registry holds the device at all, it must be confirmed and
      // not left pending.
      EXPECT_TRUE(!held || held->confirmed);
      EXPECT_EQ(allowlist->allowed.contains(device.identity), paired);
      EXPECT_FALSE(registry->snapshot().pending);
      // A second registry loaded from the same folder shows what was written, independently of
      // what the first one holds in memory.
      const auto reloaded =
          device_registry::DeviceRegistry::load(folder.path(), pairing::testing::host_identity());
      CO_ASSERT_TRUE(reloaded);
      // Covers both outcomes: two empty optionals after a failure, or the same complete
      // registration after a success.
      EXPECT_EQ((*reloaded)->registration(device.identity), held);
      // A precheck refusal comes before the device is recorded, so there is nothing to withdraw
      // and no rebuild is demanded. The other failures must have rebuilt the list at least once.
      if (!paired && !road.precheck) {
        EXPECT_GE(allowlist->synchronized, 1) << "the allowed list is rebuilt";
      }

      // The enrollment keeps running after an outcome, so it has to be cancelled before it can be
      // joined.
      token.cancel();
      auto ended = co_await std::move(enrolling);
      EXPECT_TRUE(ended.has_value());
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::home_runtime::enrollment
