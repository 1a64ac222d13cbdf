/*
 * Runs renew_client_admission on a virtual clock and checks when it sends, when it begins recovery
 * and how it ends. A RenewalRig holds the authorization, the fake mesh and the telemetry of one
 * renewal; a test sets plans and timed actions, then awaits renew() until a cancellation, which
 * counts as success, or an error ends it. A host answer goes through the real acknowledgement
 * check and, if applied, is reported on the watch channel the renewal listens to. Expected send
 * times are offsets from the rig's start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../client_admission/client_fixtures.hpp"
#include "platform/runtime/watch.hpp"
#include "service/home/client_renewal.hpp"
#include "service/renewal/renewal.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::testing {
namespace client_renewal_tests {

using platform::runtime::Task;
using Visibility = values::sharing::SharingVisibility;

// One client renewal against the fake pool; the test plays the host and the inbound pump.
struct RenewalRig {
  // The body runs after the member initialisers, so telemetry and authorization both exist here.
  RenewalRig() { EXPECT_TRUE(telemetry->bind_home_dns(authorization.dns_telemetry).has_value()); }

  std::shared_ptr<FakeClientMesh> mesh = std::make_shared<FakeClientMesh>();
  std::shared_ptr<telemetry::Telemetry> telemetry = telemetry::Telemetry::create(rt::clock());
  home::ClientAuthorization authorization =
      home::ClientAuthorization::bind(home_authorization::HomeAuthorizationHandle::create(
          packet::testing::home_admission(values::HomeDnsPolicyKind::StrictHome), host_endpoint(1), true,
          rt::clock()));
  std::optional<rt::watch::Sender<std::uint64_t>> acknowledgements_sender;
  std::optional<rt::watch::Receiver<std::uint64_t>> acknowledgements;
  rt::CancellationToken cancellation;
  // Read in the same instant of virtual time as the authorization is created, so the first expiry
  // is exactly started + 60 s.
  platform::Instant started = rt::now();
  std::uint64_t acknowledged = 0;

  // A plain function that returns the task, not a coroutine: the channel and the request are made
  // during the call, before the task is awaited. Both channel ends are kept in the rig, so they
  // outlive the call and a test can drop the sender later.
  Task<VpnResult<void>> renew(std::optional<renewal::SharingAdvertisements> advertisements = std::nullopt) {
    auto [sender, receiver] = rt::watch::channel<std::uint64_t>(0);
    acknowledgements_sender.emplace(std::move(sender));
    acknowledgements.emplace(std::move(receiver));
    auto request = renewal::RenewalRequest::home(authorization, std::move(advertisements));
    EXPECT_TRUE(request.has_value());
    return renewal::renew_client_admission(mesh, GATEWAY, std::move(*request), *acknowledgements,
                                           cancellation, *telemetry);
  }

  // The host accepts `sent`; the pump checks the acceptance and reports it.
  void answer(const SentRequest& sent) {
    control::home::HomeAcceptedMessage accepted{
        .admission = authorization.handle.admission(), .observation = std::nullopt, .internet = std::nullopt};
    // Answers the attempt that was really sent. If a newer encoding has replaced it as pending,
    // the check below yields false and nothing is reported.
    accepted.admission.attempt_id = sent.request().attempt_id;
    auto acknowledged_now =
        home::acknowledge_home_renewal(*mesh, GATEWAY, host_endpoint(2), authorization, accepted, *telemetry);
    EXPECT_TRUE(acknowledged_now.has_value());
    // Each applied answer sends a new number, 1, 2, 3 and so on, so the watched value differs from
    // the one before.
    if (acknowledged_now && *acknowledged_now) acknowledgements_sender->send(++acknowledged);
  }

  // Covers only sends that went through; failed, hung and thrown ones are not in the mesh's list.
  std::vector<platform::Duration> send_times() const {
    std::vector<platform::Duration> times;
    for (const SentRequest& sent : mesh->sent) times.push_back(sent.at - started);
    return times;
  }
};

// The action is a by-value parameter, so the coroutine frame owns it and its captures while it
// sleeps.
Task<void> at_offset(platform::Instant at, std::function<void()> action) {
  co_await rt::sleep_until(at);
  action();
}

// Nothing waits for the detached task, so whatever the action captures by reference must still
// exist at that instant. The tests meet this by keeping the renewal, and with it the rig, running
// at least that long.
void later(platform::Instant at, std::function<void()> action) {
  rt::spawn(at_offset(at, std::move(action))).detach();
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
std::size_t count_lines(test_support::CapturedLog& log, std::string_view text) {
  std::size_t count = 0;
  for (const std::string& line : log.lines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

TEST(ClientRenewal, PromptAcknowledgementsRenewEveryTenSeconds) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    RenewalRig rig;
    // Runs inside the send, so the acknowledgement arrives in the same instant as the request.
    rig.mesh->on_sent = [&rig](const SentRequest& sent) { rig.answer(sent); };
    // Falls between the renewal at 40 s and the one due at 50 s, so exactly four sends are
    // expected.
    later(rig.started + 45s, [&rig] { rig.cancellation.cancel(); });
    auto renewing = rig.renew();
    auto renewed = co_await renewing;
    EXPECT_TRUE(renewed.has_value());
    EXPECT_EQ(rig.send_times(), (std::vector<platform::Duration>{10s, 20s, 30s, 40s}));
    // Each cycle needs a single send here, and the first one of a cycle is recorded with kind 1.
    EXPECT_EQ(rig.mesh->evidence_kinds, (std::vector<std::uint8_t>{1, 1, 1, 1}));
    // Every cycle has an id of its own; each acknowledgement extended the authorization.
    EXPECT_NE(rig.mesh->sent[0].request().attempt_id, rig.mesh->sent[1].request().attempt_id);
    // The last acknowledgement came at 40 s and grants 60 s from then, so the expiry is at 100 s.
    EXPECT_EQ(rig.authorization.handle.expires_at().value(), rig.started + 40s + 60s);
    EXPECT_EQ(rig.telemetry->snapshot().message, "Ready");
    // The gate was never held, so prompt acknowledgements must leave it alone.
    EXPECT_EQ(rig.mesh->settle_calls, 0);
  });
}

TEST(ClientRenewal, SilentHostRecoversAtTwentySecondsAndTimesOutAtExpiry) {
  // Created before the run so that it captures all of it, and read after the clock has stopped.
  test_support::CapturedLog log("mesh_vpn::service::renewal=warn");
  test_support::run_on_virtual_clock([]() -> Task<void> {
    RenewalRig rig;
    auto renewing = rig.renew();
    auto renewed = co_await renewing;
    EXPECT_FALSE(renewed.has_value());
    if (!renewed) {
      EXPECT_EQ(to_string(renewed.error()), "connection to " + GATEWAY + " timed out");
    }
    // No acknowledgement extended the authorization, so the renewal gives up at its original
    // expiry.
    EXPECT_EQ(rt::now() - rig.started, 60s);
    EXPECT_EQ(rig.send_times(), (std::vector<platform::Duration>{10s, 20s, 30s, 40s, 50s}));
    // Only the first send of the cycle is recorded with kind 1; the four repeats carry the same
    // attempt id and kind 0.
    EXPECT_EQ(rig.mesh->evidence_kinds, (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
    for (const SentRequest& sent : rig.mesh->sent) {
      EXPECT_EQ(sent.request().attempt_id, rig.mesh->sent[0].request().attempt_id);
      EXPECT_EQ(sent.request().operation, values::HomeAdmissionOperation::Renew);
    }
    // Recovery starts 10 s after the unanswered send at 10 s. It drops the peer session, refreshes
    // the relays and sends again, all at 20 s.
    EXPECT_EQ(rig.mesh->invalidated_at, (std::vector<platform::Instant>{rig.started + 20s}));
    EXPECT_EQ(rig.mesh->refreshes_at, (std::vector<platform::Instant>{rig.started + 20s}));
    // Three more sends stay unanswered after recovery has begun, yet the gate is held and the
    // underlay change reported only once.
    EXPECT_EQ(rig.mesh->holds, 1);
    EXPECT_EQ(rig.mesh->underlay_changes, 1);
    const telemetry::BackendSnapshot status = rig.telemetry->snapshot();
    EXPECT_EQ(status.state, telemetry::StatusCode::Preparing);
    EXPECT_EQ(status.message, "VPN host authorization expired while reconnecting");
  });
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN mesh_vpn::service::renewal VPN host has not acknowledged admission renewal; "
                "refreshing relay topology elapsed_seconds=20"}));
}

TEST(ClientRenewal, FailedSendBeginsRecoveryAtOnceAndOnlyOnce) {
  test_support::CapturedLog log("mesh_vpn::service::renewal=warn");
  test_support::run_on_virtual_clock([]() -> Task<void> {
    RenewalRig rig;
    // Both failures fall at 10 s: the first starts recovery and the second hits the send right
    // after it. The queue is then empty, so the next try at 20 s succeeds.
    rig.mesh->send_plans = {SendPlan::Fail, SendPlan::Fail};
    later(rig.started + 25s, [&rig] { rig.cancellation.cancel(); });
    auto renewing = rig.renew();
    auto renewed = co_await renewing;
    EXPECT_TRUE(renewed.has_value());
    // The recovery's refresh ended at once, so the second send went out at once too; the
    // third is the first that reached the host.
    EXPECT_EQ(rig.send_times(), (std::vector<platform::Duration>{20s}));
    // A failed send begins no evidence, so the third try is still recorded as the first of its
    // cycle, with kind 1.
    EXPECT_EQ(rig.mesh->evidence_kinds, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(rig.mesh->refreshes_at, (std::vector<platform::Instant>{rig.started + 10s}));
    // The host never answers, so the status stays at the recovery message until the cancellation
    // at 25 s.
    EXPECT_EQ(rig.telemetry->snapshot().message, "Restoring authenticated VPN route");
  });
  EXPECT_EQ(count_lines(log,
                        "VPN admission renewal could not reach host error=mesh transport error: "
                        "circuit-only delivery failed closed: no route"),
            2u);
  // The failure at 10 s starts recovery without the usual wait, hence 10 elapsed seconds here and
  // not the 20 of a silent host.
  EXPECT_EQ(count_lines(log, "refreshing relay topology elapsed_seconds=10"), 1u);
  EXPECT_EQ(count_lines(log, "has not acknowledged"), 1u);
}

TEST(ClientRenewal, NoRenewalGoesOutWhileTheTopologyRefreshRuns) {
  test_support::CapturedLog log("mesh_vpn::service::renewal=warn");
  test_support::run_on_virtual_clock([]() -> Task<void> {
    RenewalRig rig;
    rig.mesh->refresh_plan = SendPlan::Hang;
    auto renewing = rig.renew();
    auto renewed = co_await renewing;
    EXPECT_EQ(renewed.error().kind(), VpnError::Kind::ConnectionTimeout);
    // The unanswered send at 10 s starts recovery at 20 s. The refresh hangs and is given up after
    // 8 s, so the next send goes out at 28 s; the others follow every 10 s until the expiry at 60
    // s.
    EXPECT_EQ(rig.send_times(), (std::vector<platform::Duration>{10s, 28s, 38s, 48s, 58s}));
  });
  EXPECT_EQ(
      count_lines(log,
                  "VPN relay topology refresh did not recover a relay error=mesh transport error: no relay "
                  "recovered within 8 seconds: deadline has elapsed"),
      1u);
}

TEST(ClientRenewal, RotationDeadlineBringsTheRenewalForward) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    RenewalRig rig;
    // The peer session ends at 4 s, before the regular renewal at 10 s, so the first send moves to
    // 4 s. The next follows 10 s later, at 14 s, and the cancellation at 15 s stops the test
    // there.
    rig.mesh->peer_session_expiry = std::optional<platform::Instant>(rig.started + 4s);
    later(rig.started + 15s, [&rig] { rig.cancellation.cancel(); });
    auto renewing = rig.renew();
    auto renewed = co_await renewing;
    EXPECT_TRUE(renewed.has_value());
    EXPECT_EQ(rig.send_times(), (std::vector<platform::Duration>{4s, 14s}));
  });
}

TEST(ClientRenewal, AcknowledgementAfterRecoverySettlesTheGateAndShowsConnected) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    RenewalRig rig;
    // Silent until the recovery's first send; prompt afterwards.
    rig.mesh->on_sent = [&rig](const SentRequest& sent) {
      // The current request is already in the list when the callback runs, so the send at 10 s
      // sees size 1 and gets no answer, while the one at 20 s sees 2.
      if (rig.mesh->sent.size() >= 2) rig.answer(sent);
    };
    later(rig.started + 45s, [&rig] { rig.cancellation.cancel(); });
    auto renewing = rig.renew();
    auto renewed = co_await renewing;
    EXPECT_TRUE(renewed.has_value());
    EXPECT_EQ(rig.send_times(), (std::vector<platform::Duration>{10s, 20s, 30s, 40s}));
    EXPECT_TRUE(rig.mesh->settled);
    // Only the acknowledgement that ended the recovery settles the gate.
    EXPECT_EQ(rig.mesh->settle_calls, 1);
    // Once the recovery is over, the answers at 30 s and 40 s are ordinary ones and must not
    // resume the relay attachment again.
    EXPECT_EQ(rig.mesh->resumes, 1);
    const telemetry::BackendSnapshot status = rig.telemetry->snapshot();
    EXPECT_EQ(status.state, telemetry::StatusCode::Running);
    // A renewal that never needed recovery leaves the message at "Ready"; this text shows that a
    // recovery came to its end.
    EXPECT_EQ(status.message, "Connected");
  });
}

TEST(ClientRenewal, SharingVisibilityChangeReencodes) {
  struct Case {
    // The change comes at change_at. Without answer_at the host stays silent, and the cancellation
    // at 16 s closes the window in which sends are counted.
    std::string name;
    platform::Duration change_at;
    std::optional<platform::Duration> answer_at;
    std::vector<platform::Duration> sends;
  };
  const Case cases[] = {
      // Nothing of the cycle sent yet: a new attempt goes out at once.
      {"before the first send", 5s, std::nullopt, {5s, 15s}},
      // Sent already: the next cycle starts as soon as the host acknowledges.
      {"after a send", 12s, 13s, {10s, 13s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> Task<void> {
      RenewalRig rig;
      // The sender stays in this pair for the whole run; if it were destroyed, the renewal would
      // end with an error, as the last test shows.
      auto visibility = rt::watch::channel<Visibility>(Visibility::Visible);
      auto revision = std::make_shared<std::atomic<std::uint64_t>>(3);
      later(rig.started + c.change_at, [&visibility, revision] {
        // The revision is stored before the visibility is sent, so a renewal woken by the change
        // already reads 4 and not 3.
        revision->store(4);
        visibility.first.send(Visibility::Hidden);
      });
      // Looks up the last request when the action runs, not now, since nothing has been sent yet.
      // At 13 s that is the send of 10 s.
      if (c.answer_at) later(rig.started + *c.answer_at, [&rig] { rig.answer(rig.mesh->sent.back()); });
      later(rig.started + 16s, [&rig] { rig.cancellation.cancel(); });
      auto renewing = rig.renew(
          renewal::SharingAdvertisements{.visibility = visibility.second, .directory_revision = revision});
      auto renewed = co_await renewing;
      EXPECT_TRUE(renewed.has_value());
      EXPECT_EQ(rig.send_times(), c.sends);
      // Both values must come from the change, which shows that the request was encoded anew and
      // not just sent again.
      const values::HomeConnectRequest last = rig.mesh->sent.back().request();
      EXPECT_TRUE(last.sharing_hidden);
      EXPECT_EQ(last.directory_revision, 4u);
    });
  }
}

TEST(ClientRenewal, CancellationStopsASendInFlight) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    RenewalRig rig;
    // The send at 10 s never finishes by itself, so it is still under way when the cancellation
    // comes at 12 s.
    rig.mesh->send_plans = {SendPlan::Hang};
    later(rig.started + 12s, [&rig] { rig.cancellation.cancel(); });
    auto renewing = rig.renew();
    auto renewed = co_await renewing;
    EXPECT_TRUE(renewed.has_value());
    EXPECT_EQ(rt::now() - rig.started, 12s);
    // Zero means that the hanging send's frame was destroyed and not left behind when the renewal
    // returned.
    EXPECT_EQ(rig.mesh->sends_in_flight, 0);
  });
}

// Each of these faults must end the renewal with an error of its own, not start a recovery or be
// waited out.
TEST(ClientRenewal, BrokenWorkersClosedChannelsAndUnreadableSessionsEndIt) {
  struct Case {
    std::string name;
    std::function<void(RenewalRig&)> arrange;
    bool advertisements;
    std::string text;
  };
  const Case cases[] = {
      {"send worker panics", [](RenewalRig& rig) { rig.mesh->send_plans = {SendPlan::Throw}; }, false,
       "service state error: VPN admission renewal send worker failed: task panicked: send broke"},
      {"acknowledgement channel closed",
       [](RenewalRig& rig) { later(rig.started + 5s, [&rig] { rig.acknowledgements_sender.reset(); }); },
       false, "service state error: VPN admission response channel closed: watch sender dropped"},
      {"sharing visibility channel closed", [](RenewalRig&) {}, true,
       "service state error: Home sharing visibility updates stopped"},
      {"peer session expiry unreadable",
       [](RenewalRig& rig) {
         // An expiry that cannot be read is not treated like a missing one: the error is passed on
         // unchanged.
         rig.mesh->peer_session_expiry = std::unexpected(VpnError::security("Peer session state is unavailable"));
       },
       false, "security validation failed: Peer session state is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> Task<void> {
      RenewalRig rig;
      std::optional<renewal::SharingAdvertisements> advertisements;
      if (c.advertisements) {
        // Its sender is gone from the start.
        auto channel = rt::watch::channel<Visibility>(Visibility::Visible);
        // Only the receiver is moved out. The sender remains in the local pair and is destroyed
        // with it at the end of this block, before the renewal is created.
        advertisements = renewal::SharingAdvertisements{
            .visibility = std::move(channel.second),
            .directory_revision = std::make_shared<std::atomic<std::uint64_t>>(0)};
      }
      auto renewing = rig.renew(std::move(advertisements));
      // Comes after renew(), which has filled acknowledgements_sender by then, and before the
      // await, so the plans are in place before virtual time moves on.
      c.arrange(rig);
      auto renewed = co_await renewing;
      EXPECT_FALSE(renewed.has_value());
      if (!renewed) {
        EXPECT_EQ(to_string(renewed.error()), c.text);
      }
    });
  }
}

}  // namespace client_renewal_tests
}  // namespace mesh_vpn::service::testing
