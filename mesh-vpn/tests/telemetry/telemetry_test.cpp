// The status state on a hand-moved clock: which publications count as changes, when the
// notifier runs, the 250 ms limit of counter notifications, the reset of a run, the account
// mark and the Home DNS observation of the client role.

#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"

namespace mesh_vpn::telemetry {
namespace {

using namespace std::chrono_literals;

// The clock has to be declared before telemetry: members are initialized in order, and create
// receives the clock.
struct TelemetryFixture : ::testing::Test {
  platform::ManualClock clock;
  std::shared_ptr<Telemetry> telemetry = Telemetry::create(clock);
  int notifications = 0;

  // Installing a notifier calls it once right away, so the count is zeroed afterwards and tests
  // see only the notifications they cause themselves.
  void install() {
    telemetry->set_notifier([this] { ++notifications; });
    notifications = 0;
  }
};

TEST_F(TelemetryFixture, OnlyChangedPublicationsRaiseTheRevisionAndNotify) {
  install();
  EXPECT_EQ(telemetry->snapshot().message, "Ready");
  EXPECT_EQ(telemetry->snapshot().revision, 0u);
  // Both values are access denials and differ only in the optional detail. The table below uses
  // them to show that gaining a detail counts as a change even when state and message stay the
  // same.
  const auto denied = home::HomeRejectionReason::access_denied(std::nullopt);
  const auto denied_detail = home::HomeRejectionReason::access_denied(home::HomeAccessDenial::HostNotLinked);
  struct Step {
    StatusCode state;
    std::string message;
    std::optional<home::HomeRejectionReason> failure;
    bool change;
  };
  const Step steps[] = {
      {StatusCode::Preparing, "Preparing VPN connection", std::nullopt, true},
      {StatusCode::Preparing, "Preparing VPN connection", std::nullopt, false},
      {StatusCode::Preparing, "Loading relay configuration", std::nullopt, true},
      {StatusCode::Failed, "Home admission refused", denied, true},
      {StatusCode::Failed, "Home admission refused", denied, false},
      {StatusCode::Failed, "Home admission refused", denied_detail, true},
      {StatusCode::Failed, "Home admission refused", std::nullopt, true},
  };
  // Counts the expected revision along with the table. Five of the seven steps change something,
  // so it ends at 5, and a repeated publication must leave both the revision and the notification
  // count alone.
  std::uint64_t revision = 0;
  for (const Step& step : steps) {
    const int before = notifications;
    telemetry->publish_status(step.state, step.message, step.failure);
    if (step.change) ++revision;
    EXPECT_EQ(telemetry->snapshot().revision, revision) << step.message;
    EXPECT_EQ(notifications - before, step.change ? 1 : 0) << step.message;
  }
  // This kind of error carries no rejection reason, so the failure field is empty afterwards while
  // the message takes the error's full text, prefix included. The rejection set next fills both.
  telemetry->set_failure(VpnError::state("cannot start"));
  auto snapshot = telemetry->snapshot();
  EXPECT_EQ(snapshot.state, StatusCode::Failed);
  EXPECT_EQ(snapshot.message, "service state error: cannot start");
  EXPECT_FALSE(snapshot.failure);
  telemetry->set_failure(VpnError::home_rejected(denied_detail, "not linked"));
  snapshot = telemetry->snapshot();
  EXPECT_EQ(snapshot.failure, denied_detail);
  EXPECT_EQ(snapshot.message, to_string(VpnError::home_rejected(denied_detail, "not linked")));
}

TEST_F(TelemetryFixture, CountersNotifyAtMostEveryQuarterSecond) {
  // Without a notifier counters count and nothing is called.
  telemetry->record_drop();
  // Moving past the limit shows that the missing notifier is what keeps the first drops quiet. The
  // same second also lets the first drop of the flood below notify at once.
  clock.advance(1s);
  telemetry->record_drop();
  EXPECT_EQ(telemetry->snapshot().dropped, 2u);
  int calls = 0;
  telemetry->set_notifier([&] { ++calls; });
  EXPECT_EQ(calls, 1);  // once, at installation
  calls = 0;

  // A fresh state notifies no counter update in its first 250 ms.
  platform::ManualClock fresh_clock;
  const auto fresh = Telemetry::create(fresh_clock);
  int fresh_calls = 0;
  fresh->set_notifier([&] { ++fresh_calls; });
  fresh_calls = 0;
  // The drop at 249 ms is counted but stays silent; one millisecond later the limit is reached and
  // the next drop notifies.
  fresh_clock.advance(249ms);
  fresh->record_drop();
  EXPECT_EQ(fresh_calls, 0);
  fresh_clock.advance(1ms);
  fresh->record_drop();
  EXPECT_EQ(fresh_calls, 1);

  // A flood of 1,000 drops within 100 ms notifies once; the next drop 250 ms after that
  // notification notifies again.
  for (int i = 0; i < 1000; ++i) {
    // The first drop notifies at time 0 of the flood. The 1,000 steps of 100 us then move the
    // clock by 100 ms, so the 149 ms added after the loop make 249 ms.
    telemetry->record_drop();
    clock.advance(100us);
  }
  EXPECT_EQ(calls, 1);
  clock.advance(149ms);  // 249 ms after the notification
  telemetry->record_drop();
  EXPECT_EQ(calls, 1);
  clock.advance(1ms);
  telemetry->record_drop();
  EXPECT_EQ(calls, 2);
  // Direct notifications do not move the limit's time.
  telemetry->notify_now();
  EXPECT_EQ(calls, 3);
  clock.advance(250ms);
  // Adding to this counter directly notifies nobody, so whoever counts packets has to call
  // notify_rate_limited afterwards.
  telemetry->packets_sent.fetch_add(4);
  telemetry->notify_rate_limited();
  EXPECT_EQ(calls, 4);
  // The relay count notifies at once, only when it changed.
  telemetry->set_connected_relays(3);
  telemetry->set_connected_relays(3);
  EXPECT_EQ(calls, 5);
}

TEST_F(TelemetryFixture, ResetClearsTheRunButKeepsTheStatusAndTheAccountMark) {
  telemetry->set_state(StatusCode::Running, "VPN host running");
  telemetry->set_public_key("identity");
  telemetry->set_unrecognised_host(platform::uuid::random_v4());
  telemetry->packets_sent = 5;
  telemetry->bytes_received = 7;
  telemetry->set_connected_relays(2);
  telemetry->home_client().set_internet(home::HomeInternetAccess::available());
  // Installed only after the setup, so that the single notification counted below is the one from
  // reset.
  install();
  telemetry->reset();
  EXPECT_EQ(notifications, 1);
  const auto snapshot = telemetry->snapshot();
  EXPECT_EQ(snapshot.message, "VPN host running");
  // The 1 comes from set_state above. The reset notifies, yet it does not count as a change of the
  // status.
  EXPECT_EQ(snapshot.revision, 1u);
  EXPECT_TRUE(snapshot.unrecognised_host);
  EXPECT_EQ(snapshot.identity, "");
  // The counters are unsigned, so a sum of zero stands for three zeros.
  EXPECT_EQ(snapshot.packets_sent + snapshot.bytes_received + snapshot.connected_relays, 0u);
  EXPECT_FALSE(telemetry->home_client().internet());
  EXPECT_TRUE(telemetry->pairing_control());
}

TEST_F(TelemetryFixture, TheAccountMarkChangesOnlyToANewValue) {
  install();
  const auto host = platform::uuid::random_v4();
  telemetry->set_unrecognised_host(host);
  telemetry->set_unrecognised_host(host);
  // The account mark has a revision of its own. Setting the same host again changes nothing, while
  // clearing it counts as a new value, but only the first time.
  EXPECT_EQ(telemetry->snapshot().account_revision, 1u);
  EXPECT_EQ(notifications, 1);
  telemetry->set_unrecognised_host(std::nullopt);
  telemetry->set_unrecognised_host(std::nullopt);
  EXPECT_EQ(telemetry->snapshot().account_revision, 2u);
  EXPECT_EQ(notifications, 2);
  EXPECT_FALSE(telemetry->unrecognised_host());
}

// Tests flip the two switches while telemetry holds the object, which shows that liveness is asked
// again at each use and not remembered from the binding.
struct FakeAuthorization : HomeDnsAuthorization {
  bool live = true;
  bool applicable = true;
  VpnResult<void> ensure_live() const override {
    if (live) return {};
    return std::unexpected(VpnError::home_readmission_required());
  }
  bool dns_observation_applicable() const override { return applicable; }
  std::uint64_t admission_value() const override { return 77; }
  std::array<std::uint8_t, 16> admission_id() const override { return {1, 2, 3}; }
};

home::HomeDnsObservation dns_observation_of(std::uint64_t sequence) {
  home::HomeDnsObservation seen;
  seen.age = home::ObservationAge::from_milliseconds(1500);
  seen.sequence = sequence;
  seen.query_ordinal = 1;
  seen.result.response_code = 0;
  return seen;
}

TEST_F(TelemetryFixture, AdoptsNewerHomeDnsObservationsOfTheBoundAuthorization) {
  const auto bound = std::make_shared<FakeAuthorization>();
  // Both objects report the same admission value and ID, so the refusal of this one further down
  // shows that being bound depends on the object and not on those values.
  const auto other = std::make_shared<FakeAuthorization>();
  install();
  ASSERT_TRUE(telemetry->bind_home_dns(bound));
  // Binding the same authorization again succeeds but does not notify a second time.
  ASSERT_TRUE(telemetry->bind_home_dns(bound));
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(telemetry->adopt_home_dns(bound, std::nullopt), false);
  EXPECT_EQ(telemetry->adopt_home_dns(bound, dns_observation_of(5)), true);
  EXPECT_EQ(notifications, 2);
  // Only a higher sequence is adopted. A repeat of 5 and the older 4 are not errors: they return
  // false and cause no notification.
  EXPECT_EQ(telemetry->adopt_home_dns(bound, dns_observation_of(5)), false);
  EXPECT_EQ(telemetry->adopt_home_dns(bound, dns_observation_of(4)), false);
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(to_string(telemetry->adopt_home_dns(other, dns_observation_of(9)).error()),
            "security validation failed: Home DNS telemetry authorization changed");
  auto inconsistent = dns_observation_of(9);
  // The zero is the only difference from an observation that would be accepted, so it alone makes
  // this one inconsistent.
  inconsistent.sequence = 0;
  EXPECT_EQ(to_string(telemetry->adopt_home_dns(bound, inconsistent).error()),
            "VPN protocol error: Home DNS observation is inconsistent");

  clock.advance(2500ms);
  auto snapshot = telemetry->snapshot();
  ASSERT_TRUE(snapshot.home_dns);
  EXPECT_EQ(snapshot.home_dns->sequence, 5u);
  // The age keeps growing while the observation is held: 1,500 ms at adoption plus the 2,500 ms
  // that the clock moved.
  EXPECT_EQ(snapshot.home_dns->age, home::ObservationAge::from_milliseconds(4000));
  EXPECT_EQ(snapshot.home_dns->admission_value, 77u);
  // Expired: the state still holds the observation, the snapshot shows none.
  bound->live = false;
  EXPECT_FALSE(telemetry->snapshot().home_dns);
  // This checks for an error, unlike the comparisons with false above, where the call succeeds and
  // merely adopts nothing.
  EXPECT_FALSE(telemetry->adopt_home_dns(bound, dns_observation_of(6)));
  bound->live = true;
  EXPECT_TRUE(telemetry->snapshot().home_dns);
  // Binding another authorization starts over without an observation.
  ASSERT_TRUE(telemetry->bind_home_dns(other));
  EXPECT_FALSE(telemetry->snapshot().home_dns);
  other->applicable = false;
  // An authorization that is live but not applicable gives false, not an error, even for an
  // observation that would be its first.
  EXPECT_EQ(telemetry->adopt_home_dns(other, dns_observation_of(7)), false);
}

}  // namespace
}  // namespace mesh_vpn::telemetry
