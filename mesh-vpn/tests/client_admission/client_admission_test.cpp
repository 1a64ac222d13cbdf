/*
 * Drives a client's Home admission against a fake mesh and a scripted control lane on a virtual
 * clock, so that waits of up to 80 seconds are checked to the exact instant. A test builds a rig,
 * decides what happens when a request goes out, and awaits the admission. Answers go from the
 * mesh's send callback into the lane, where the admission picks them up, so the callback has to be
 * in place before the admission starts. Results are then read from the returned value, the
 * recorded sends, the dropped peer sessions and the log. The last tests cover the service
 * preparation around the admission and the gate it settles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client_fixtures.hpp"
#include "service/home/client_admission.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::testing {
namespace {

using home::ClientAuthorization;
using home::SharingAdvertisement;
using platform::runtime::Task;
using Visibility = values::sharing::SharingVisibility;

// The smallest configuration that the admission accepts: without the gateway identity or the
// profile it is refused before a send. The default profile asks for HomeOnly with strict DNS,
// which the expected log lines rely on.
config::AppConfig client_config() {
  config::AppConfig config;
  config.mode = config::VpnMode::Client;
  config.gateway_identity = GATEWAY;
  config.home_client = values::HomeClientProfile{};
  return config;
}

// One admission against the fake pool, with the control lane and status state it reports to.
struct AdmissionRig {
  FakeClientMesh mesh;
  TestControlLane lane;
  // Status state reads the runtime's clock, so a rig has to be built inside the task that runs on
  // the virtual clock.
  std::shared_ptr<telemetry::Telemetry> telemetry = telemetry::Telemetry::create(rt::clock());
  config::AppConfig config = client_config();
  rt::CancellationToken cancellation;
  // Taken when the rig is built; elapsed times in the tests are measured from here, so the
  // admission should start before virtual time moves on.
  platform::Instant started = rt::now();

  // Returns the admission's task without awaiting it. The task works on the rig's own mesh, lane
  // and telemetry, so the rig must outlive it.
  Task<VpnResult<ClientAuthorization>> admit(SharingAdvertisement advertisement = {}) {
    return home::authenticate_home_client(advertisement, mesh, lane, config, cancellation, *telemetry);
  }
  // The host accepts every request as soon as it arrives.
  void accept_every_request() {
    // The callback captures the rig's address, so the rig must stay where it is once this is set.
    // The answer is queued at the instant of the send and no virtual time passes.
    mesh.on_sent = [this](const SentRequest& sent) {
      lane.push(from_host(accepted_bytes(grant_for(sent.request()))));
    };
  }
  // Offsets from the start of the rig, in send order. Sends that failed are not among them,
  // because the mesh does not record those.
  std::vector<platform::Duration> send_times() const {
    std::vector<platform::Duration> times;
    for (const SentRequest& sent : mesh.sent) times.push_back(sent.at - started);
    return times;
  }
};

// The lane is held by reference across the sleep and must still exist when the delay is over. The
// payload is held by value, since the caller has moved on by then.
Task<void> deliver_after(TestControlLane& lane, platform::Duration delay, ControlPayload payload) {
  co_await rt::sleep(delay);
  lane.push(std::move(payload));
}

// Returns at once and leaves the delivery to a detached task, so a send callback can plan an
// answer without waiting for it. The delay counts from this call.
void deliver_later(TestControlLane& lane, platform::Duration delay, ControlPayload payload) {
  rt::spawn(deliver_after(lane, delay, std::move(payload))).detach();
}

// Keeps the matching lines in log order. An empty result means that no line held the text, which
// one test uses to show that no timeout was logged.
std::vector<std::string> lines_with(test_support::CapturedLog& log, std::string_view text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Each row fixes one profile and advertisement and the request they must give. HomeOnly takes the
// first DNS preference and HomeInternet the second, so {true, false} gives strict DNS for HomeOnly
// and not for HomeInternet.
TEST(ClientAdmissionRequest, FirstRequestFollowsProfileAndAdvertisement) {
  const auto id = values::HomeAttemptId::create({5}).value();
  struct Case {
    values::HomeConnectionMode mode;
    values::HomeDnsPreferences preferences;
    // A revision and an optional visibility. The revision is sent only with a visibility: {9,
    // nullopt} gives revision 0, while {9, Hidden} gives 9.
    SharingAdvertisement advertisement;
    // A visibility in the advertisement adds the bit 0x20 to 0x1f, which makes 0x3f. The required
    // set stays at 0x1f in both cases, so sharing is offered and not demanded.
    std::uint64_t supported;
    bool strict_dns;
    bool hidden;
    std::uint64_t revision;
  };
  const Case cases[] = {
      {values::HomeConnectionMode::HomeOnly, {true, false}, {9, std::nullopt}, 0x1f, true, false, 0},
      {values::HomeConnectionMode::HomeInternet, {true, false}, {9, std::nullopt}, 0x1f, false, false, 0},
      {values::HomeConnectionMode::HomeInternet, {false, true}, {9, Visibility::Hidden}, 0x3f, true, true, 9},
      {values::HomeConnectionMode::HomeOnly, {false, true}, {4, Visibility::Visible}, 0x3f, false, false, 4},
  };
  for (const Case& c : cases) {
    config::AppConfig config = client_config();
    config.home_client->requested_mode = c.mode;
    config.home_client->dns_preferences = c.preferences;
    const values::HomeConnectRequest request =
        home::initial_request(*config.home_client, config, c.advertisement, id);
    EXPECT_EQ(request.version, 1);
    EXPECT_EQ(request.supported_capabilities, c.supported);
    EXPECT_EQ(request.required_capabilities, 0x1fu);
    EXPECT_EQ(request.attempt_id, id);
    EXPECT_EQ(request.operation, values::HomeAdmissionOperation::Initial);
    EXPECT_EQ(request.mode, c.mode);
    EXPECT_EQ(request.strict_dns, c.strict_dns);
    // A first request has no earlier session to refer to, so the session and the policy generation
    // stay empty. A later test shows them filled in for a replacement.
    EXPECT_EQ(request.session_id, std::nullopt);
    EXPECT_EQ(request.known_policy_generation, std::nullopt);
    EXPECT_EQ(request.access_password, std::nullopt);
    EXPECT_EQ(request.sharing_hidden, c.hidden);
    EXPECT_EQ(request.directory_revision, c.revision);
  }
  // The configuration's access password goes with the request.
  config::AppConfig config = client_config();
  config.home_access_password = values::HomeAccessPassword::create(std::string_view("correct horse")).value();
  EXPECT_EQ(home::initial_request(*config.home_client, config, {}, id).access_password,
            config.home_access_password);
}

// The first row lacks both the gateway and the profile and still reports the gateway, which fixes
// the order of the two checks.
TEST(ClientAdmission, ConfigurationWithoutGatewayOrProfileIsRefused) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    struct Case {
      bool gateway;
      bool profile;
      std::string text;
    };
    const Case cases[] = {{false, false, "configuration error: Home gateway is missing"},
                          {true, false, "configuration error: Home intent is missing"}};
    for (const Case& c : cases) {
      AdmissionRig rig;
      if (!c.gateway) rig.config.gateway_identity.reset();
      if (!c.profile) rig.config.home_client.reset();
      auto admitting = rig.admit();
      auto admitted = co_await admitting;
      EXPECT_EQ(to_string(admitted.error()), c.text);
      // The refusal has to come before any traffic, so the mesh must have recorded no send.
      EXPECT_TRUE(rig.mesh.sent.empty());
    }
  });
}

// An attempt lasts 20 seconds and sends every 5, so the third send of the second attempt is due at
// 20 + 10 = 30 seconds. The last send leaves at 75 seconds, and the admission still waits out its
// attempt until 80.
TEST(ClientAdmission, SilentHostGetsFourAttemptsOfFourSends) {
  test_support::CapturedLog log("mesh_vpn::service::home=info");
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    auto admitting = rig.admit();
    auto admitted = co_await admitting;
    EXPECT_EQ(admitted.error().kind(), VpnError::Kind::HomeUnavailable);
    EXPECT_EQ(to_string(admitted.error()),
              "Home is not responding. Check that your home host is running and connected.");
    EXPECT_EQ(rt::now() - rig.started, 80s);
    std::vector<platform::Duration> expected;
    for (int attempt = 0; attempt < 4; ++attempt) {
      for (int send = 0; send < 4; ++send) expected.push_back(std::chrono::seconds(attempt * 20 + send * 5));
    }
    EXPECT_EQ(rig.send_times(), expected);
    // Only the very first send precedes a successful one; every attempt resends the same id.
    EXPECT_EQ(rig.mesh.sent.front().kind, 1);
    for (std::size_t i = 1; i < rig.mesh.sent.size(); ++i) {
      EXPECT_EQ(rig.mesh.sent[i].kind, 0);
      EXPECT_EQ(rig.mesh.sent[i].request().attempt_id, rig.mesh.sent[0].request().attempt_id);
    }
    // The peer session is dropped after each timed out attempt, the last one included, hence four
    // drops for four attempts.
    EXPECT_EQ(rig.mesh.invalidated_at.size(), 4u);
  });
  const auto lines = log.lines();
  const std::string host = "host=" + identity::identity_label(GATEWAY);
  // One line for the request, four for the timeouts and one for the final result. The loop below
  // uses the attempt number as the index, because the request line takes index 0.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "INFO mesh_vpn::service::home Home admission requested " + host +
                          " mode=HomeOnly strict_dns=true");
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(lines[attempt], "WARN mesh_vpn::service::home Home admission response timed out " + host +
                                  " attempt=" + std::to_string(attempt));
  }
  EXPECT_EQ(lines[5], "WARN mesh_vpn::service::home Home host did not answer the admission request " + host +
                          " mode=HomeOnly");
}

// A failed send ends its attempt at once instead of after 20 seconds. Two failures therefore use
// up two attempts at second 0, and the third attempt sends at 0 and 5 seconds.
TEST(ClientAdmission, FailedSendEndsItsAttemptAndKindStaysOneUntilASendSucceeds) {
  test_support::CapturedLog log("mesh_vpn::service::home=info");
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    rig.mesh.send_plans = {SendPlan::Fail, SendPlan::Fail, SendPlan::Succeed, SendPlan::Succeed};
    // The host answers the fourth send, the second that went out.
    rig.mesh.on_sent = [&rig](const SentRequest& sent) {
      // The current send is already in the list when the callback runs and failed ones are not, so
      // a size of 2 means the fourth send overall.
      if (rig.mesh.sent.size() == 2) rig.lane.push(from_host(accepted_bytes(grant_for(sent.request()))));
    };
    auto admitting = rig.admit();
    auto admitted = co_await admitting;
    EXPECT_TRUE(admitted.has_value());
    EXPECT_EQ(rig.send_times(), (std::vector<platform::Duration>{0s, 5s}));
    // The two failures before it did not count, so the first request that really went out still
    // has kind 1.
    EXPECT_EQ(rig.mesh.sent[0].kind, 1);
    EXPECT_EQ(rig.mesh.sent[1].kind, 0);
    // Each failed send dropped the peer session before the next attempt began.
    EXPECT_EQ(rig.mesh.invalidated_at, (std::vector<platform::Instant>{rig.started, rig.started}));
  });
  // An attempt that ended through a failed send must not be reported as a host that stayed silent.
  EXPECT_TRUE(lines_with(log, "timed out").empty());
}

// Follows one acceptance into everything it should set: a live handle tied to the answer's
// endpoint, the granted admission, the acknowledged evidence, the status state and the log line.
TEST(ClientAdmission, AcceptanceGivesActiveAuthorizationOnTheAnswersEndpoint) {
  test_support::CapturedLog log("mesh_vpn::service::home=info");
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    rig.config.home_client->requested_mode = values::HomeConnectionMode::HomeInternet;
    // Turning strict DNS off for HomeInternet is what makes the log line below say HostFallback.
    rig.config.home_client->dns_preferences.home_internet_strict = false;
    const home::AuthenticatedEndpoint endpoint = host_endpoint(42);
    rig.mesh.on_sent = [&](const SentRequest& sent) {
      rig.lane.push(ControlPayload{
          .sender = GATEWAY,
          .bytes = accepted_bytes(grant_for(sent.request()), values::HomeInternetAccess::available()),
          .endpoint = endpoint});
    };
    auto admitting = rig.admit();
    auto admitted = co_await admitting;
    EXPECT_TRUE(admitted.has_value());
    // A failed expectation does not stop the coroutine, so it leaves here before reading an empty
    // result.
    if (!admitted) co_return;
    const auto& handle = admitted->handle;
    EXPECT_TRUE(handle.ensure_live().has_value());
    EXPECT_TRUE(handle.validate_endpoint(endpoint).has_value());
    // The answer arrives at the instant of the request, so the lifetime counts from the start of
    // the rig with nothing to add.
    EXPECT_EQ(handle.expires_at().value(), rig.started + home_authorization::AUTHORIZATION_LIFETIME);
    EXPECT_EQ(handle.admission(), grant_for(rig.mesh.sent[0].request()));
    EXPECT_EQ(rig.mesh.evidence_acknowledged, 1);
    EXPECT_EQ(rig.telemetry->home_client().internet(), values::HomeInternetAccess::available());
    // The status state follows this authorization's Home DNS.
    EXPECT_TRUE(rig.telemetry->adopt_home_dns(admitted->dns_telemetry, std::nullopt).has_value());
  });
  EXPECT_EQ(lines_with(log, "accepted"),
            (std::vector<std::string>{"INFO mesh_vpn::service::home Home admission accepted host=" +
                                      identity::identity_label(GATEWAY) +
                                      " mode=HomeInternet dns=HostFallback home_internet=Some(Available)"}));
}

// Payloads that are dropped without ending the admission; a proper acceptance follows each.
TEST(ClientAdmission, PayloadsNotForThisAdmissionAreIgnored) {
  struct Case {
    std::string name;
    // Built from the request that was sent, so a row can keep the real attempt id and spoil only
    // the one thing it is about.
    std::function<ControlPayload(const values::HomeConnectRequest&)> payload;
    // Answers to the endpoint checks, used in order, where true refuses. With {true} the first
    // payload is refused and the later acceptance passes, as do the checks in rows that list
    // nothing.
    std::deque<bool> endpoint_refusals;
  };
  const Case cases[] = {
      {"acceptance from another identity",
       [](const values::HomeConnectRequest& request) {
         ControlPayload payload = from_host(accepted_bytes(grant_for(request)));
         // The attempt id and endpoint are right and only the sender differs, so the sender alone
         // must be enough to drop the payload.
         payload.sender = "someone-else";
         return payload;
       },
       {}},
      {"endpoint that does not bind",
       [](const values::HomeConnectRequest& request) {
         return from_host(accepted_bytes(grant_for(request)));
       },
       {true}},
      {"acceptance of another attempt",
       [](const values::HomeConnectRequest& request) {
         values::HomeAdmission admission = grant_for(request);
         // The grant is otherwise the one asked for; the foreign attempt id alone makes it
         // unusable here.
         admission.attempt_id = values::HomeAttemptId::create({1}).value();
         return from_host(accepted_bytes(admission));
       },
       {}},
      {"rejection of another attempt",
       [](const values::HomeConnectRequest&) {
         return from_host(
             rejected_bytes(values::HomeAttemptId::create({1}).value(),
                            values::HomeRejectionReason::plain(values::HomeRejectionReason::Kind::Busy)));
       },
       {}},
      {"a request instead of an answer",
       [](const values::HomeConnectRequest& request) {
         // The bytes decode as a valid Home message from the right host, but of the wrong
         // direction, and are passed over instead of ending the admission.
         return from_host(control::home::encode_home_request(request).value());
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> Task<void> {
      AdmissionRig rig;
      rig.mesh.endpoint_refusals = c.endpoint_refusals;
      rig.mesh.on_sent = [&](const SentRequest& sent) {
        // Only the first send is answered: the bad payload at once, then a proper acceptance a
        // second later, well before the next send would be due at 5 seconds.
        if (rig.mesh.sent.size() > 1) return;
        rig.lane.push(c.payload(sent.request()));
        deliver_later(rig.lane, 1s, from_host(accepted_bytes(grant_for(sent.request()))));
      };
      auto admitting = rig.admit();
      auto admitted = co_await admitting;
      EXPECT_TRUE(admitted.has_value());
      // Ending at 1 second shows that the bad payload neither finished nor failed the admission.
      // The single acknowledgement belongs to the acceptance, so the dropped payload earned none.
      EXPECT_EQ(rt::now() - rig.started, 1s);
      EXPECT_EQ(rig.mesh.evidence_acknowledged, 1);
    });
  }
}

// The counterpart of the ignored payloads: these come from the host being asked and settle the
// matter, so the admission fails on the first one without another attempt.
TEST(ClientAdmission, AnswersThatEndTheAdmission) {
  struct Case {
    std::string name;
    std::function<ControlPayload(const values::HomeConnectRequest&)> payload;
    std::deque<bool> endpoint_refusals;
    std::string text;
  };
  // Makes an acceptance for a request that differs from the real one in what the given function
  // changes. The attempt id is copied along, so the answer is taken as this attempt's and then
  // fails on its policy.
  const auto changed = [](std::function<void(values::HomeConnectRequest&)> change) {
    return [change](const values::HomeConnectRequest& request) {
      values::HomeConnectRequest granted = request;
      change(granted);
      values::HomeAdmission admission = grant_for(granted);
      return from_host(accepted_bytes(admission));
    };
  };
  const Case cases[] = {
      {"no authenticated endpoint",
       [](const values::HomeConnectRequest& request) {
         ControlPayload payload = from_host(accepted_bytes(grant_for(request)));
         // An answer with no endpoint at all ends the admission, whereas one whose endpoint does
         // not bind is merely skipped.
         payload.endpoint.reset();
         return payload;
       },
       {},
       "security validation failed: Home response lacks an authenticated circuit endpoint"},
      {"undecodable",
       [](const values::HomeConnectRequest&) {
         // Bytes that cannot be decoded are reported as a host in need of an update, not skipped
         // like a message for somebody else.
         return from_host({'K', 'M', 'V', 'C', 1, 2});
       },
       {},
       "security validation failed: Update your home host to connect"},
      {"DNS policy other than asked",
       changed([](values::HomeConnectRequest& r) { r.strict_dns = false; }),
       {},
       "security validation failed: Home host changed the requested policy"},
      {"mode other than asked",
       changed([](values::HomeConnectRequest& r) { r.mode = values::HomeConnectionMode::HomeInternet; }),
       {},
       "security validation failed: Home host changed the requested policy"},
      {"endpoint gone by the acceptance",
       [](const values::HomeConnectRequest& request) {
         // The payload itself is proper. With {false, true} the endpoint passes the first check
         // and is refused at the second, so it was lost between receiving the answer and accepting
         // it.
         return from_host(accepted_bytes(grant_for(request)));
       },
       {false, true},
       "security validation failed: Home payload has no matching live authenticated endpoint"},
      {"final rejection",
       [](const values::HomeConnectRequest& request) {
         return from_host(rejected_bytes(
             request.attempt_id,
             values::HomeRejectionReason::access_denied(values::HomeAccessDenial::DeviceNotAllowed)));
       },
       {},
       "Home admission refused: Refused by the test host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> Task<void> {
      AdmissionRig rig;
      rig.mesh.endpoint_refusals = c.endpoint_refusals;
      rig.mesh.on_sent = [&](const SentRequest& sent) { rig.lane.push(c.payload(sent.request())); };
      auto admitting = rig.admit();
      auto admitted = co_await admitting;
      EXPECT_FALSE(admitted.has_value());
      if (!admitted) {
        EXPECT_EQ(to_string(admitted.error()), c.text);
      }
      // The clock has not moved, so the failure came from the payload and not from a timeout.
      EXPECT_EQ(rt::now(), rig.started);
    });
  }
}

// A refusal is more than an error text: the reason has to reach the caller unchanged, and a
// refused internet access must also show in the status state although no authorization came about.
TEST(ClientAdmission, FinalRejectionCarriesReasonAndRecordsRefusedInternet) {
  test_support::CapturedLog log("mesh_vpn::service::home=warn");
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    const auto reason =
        values::HomeRejectionReason::home_internet_refused(values::HomeInternetRefusal::HostLanOnly);
    rig.mesh.on_sent = [&](const SentRequest& sent) {
      rig.lane.push(from_host(rejected_bytes(sent.request().attempt_id, reason)));
    };
    auto admitting = rig.admit();
    auto admitted = co_await admitting;
    EXPECT_EQ(admitted.error().kind(), VpnError::Kind::HomeRejected);
    EXPECT_EQ(admitted.error().rejection_reason(), reason);
    EXPECT_EQ(rig.telemetry->home_client().internet(),
              values::HomeInternetAccess::refused(values::HomeInternetRefusal::HostLanOnly));
    // A rejection for this attempt is still proof that the host answered, so it is acknowledged
    // just as an acceptance is.
    EXPECT_EQ(rig.mesh.evidence_acknowledged, 1);
  });
  EXPECT_EQ(lines_with(log, "refused"),
            (std::vector<std::string>{"WARN mesh_vpn::service::home Home admission refused host=" +
                                      identity::identity_label(GATEWAY) +
                                      " mode=HomeOnly reason=HomeInternetRefused(HostLanOnly)"}));
}

TEST(ClientAdmission, LaneClosedCancellationAndSessionDropFailuresEndIt) {
  struct Case {
    std::string name;
    // Runs before the admission starts, so the timers it spawns count from the same instant as the
    // first send.
    std::function<void(AdmissionRig&)> arrange;
    // Tells the causes apart by time: a closed lane ends it at once, a cancellation at its own
    // moment, and a failed session drop only when the first attempt runs out at 20 seconds.
    platform::Duration ends_after;
    std::string text;
  };
  const Case cases[] = {
      {"control lane closed", [](AdmissionRig& rig) { rig.lane.close(); }, 0s,
       "mesh transport error: Home response stream closed"},
      {"cancelled while waiting",
       [](AdmissionRig& rig) { rt::spawn(cancel_after(rig.cancellation, 7s)).detach(); }, 7s,
       "service state error: Home preparation cancelled"},
      {"cancelled while a send is in flight",
       [](AdmissionRig& rig) {
         // This send never completes by itself, so the admission can end at 3 seconds only if
         // cancellation also interrupts a send in progress.
         rig.mesh.send_plans = {SendPlan::Hang};
         rt::spawn(cancel_after(rig.cancellation, 3s)).detach();
       },
       3s, "service state error: Home preparation cancelled"},
      {"peer session cannot be dropped",
       [](AdmissionRig& rig) {
         // The error appears when the first attempt times out and the session should be dropped.
         // It ends the admission there instead of leading to a second attempt.
         rig.mesh.invalidation_error = VpnError::security("Peer session state is unavailable");
       },
       20s, "security validation failed: Peer session state is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> Task<void> {
      AdmissionRig rig;
      c.arrange(rig);
      auto admitting = rig.admit();
      auto admitted = co_await admitting;
      EXPECT_FALSE(admitted.has_value());
      if (!admitted) {
        EXPECT_EQ(to_string(admitted.error()), c.text);
      }
      EXPECT_EQ(rt::now() - rig.started, c.ends_after);
    });
  }
}

// When the host itself asks for another try, the next request goes out at once under a new attempt
// id and the peer session is kept. After a timeout it is the other way round: same id, session
// dropped.
TEST(ClientAdmission, HostRequestedRetriesDrawNewIdsAndKeepThePeerSession) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    const auto session = values::HomeSessionId::create({3, 3}).value();
    rig.mesh.on_sent = [&](const SentRequest& sent) {
      const values::HomeConnectRequest request = sent.request();
      // The number of sends so far picks the host's answer: first reconnect, then stale session,
      // then acceptance.
      switch (rig.mesh.sent.size()) {
        case 1:
          // The session and generation 7 given here must come back in the second request, which
          // asks to replace that session.
          rig.lane.push(from_host(rejected_bytes(
              request.attempt_id,
              values::HomeRejectionReason::plain(values::HomeRejectionReason::Kind::ReconnectRequired),
              session, 7)));
          // A late acceptance of the replaced attempt must not be taken.
          deliver_later(rig.lane, 1s, from_host(accepted_bytes(grant_for(request))));
          break;
        case 2:
          // A stale session makes the client start over, so the third request is an initial one
          // again and names neither session nor generation.
          rig.lane.push(from_host(rejected_bytes(
              request.attempt_id,
              values::HomeRejectionReason::plain(values::HomeRejectionReason::Kind::StaleSession))));
          break;
        // Due at 2 seconds, after the late acceptance of the first attempt at 1 second. Had that
        // one been taken, the admission would have ended a second earlier with the wrong id.
        case 3: deliver_later(rig.lane, 2s, from_host(accepted_bytes(grant_for(request)))); break;
        default: break;
      }
    };
    auto admitting = rig.admit();
    auto admitted = co_await admitting;
    CO_ASSERT_EQ(rig.mesh.sent.size(), 3u);
    const values::HomeConnectRequest first = rig.mesh.sent[0].request();
    const values::HomeConnectRequest replace = rig.mesh.sent[1].request();
    const values::HomeConnectRequest initial = rig.mesh.sent[2].request();
    EXPECT_EQ(replace.operation, values::HomeAdmissionOperation::Replace);
    EXPECT_EQ(replace.session_id, session);
    EXPECT_EQ(replace.known_policy_generation, values::HomePolicyGeneration::create(7).value());
    EXPECT_EQ(initial.operation, values::HomeAdmissionOperation::Initial);
    EXPECT_EQ(initial.session_id, std::nullopt);
    EXPECT_EQ(initial.known_policy_generation, std::nullopt);
    EXPECT_NE(first.attempt_id, replace.attempt_id);
    EXPECT_NE(replace.attempt_id, initial.attempt_id);
    EXPECT_TRUE(admitted.has_value());
    if (admitted) {
      EXPECT_EQ(admitted->handle.admission().attempt_id, initial.attempt_id);
    }
    EXPECT_EQ(rt::now() - rig.started, 2s);
    EXPECT_TRUE(rig.mesh.invalidated_at.empty());
    // Two rejections and the final acceptance make three. The late acceptance named a replaced
    // attempt and does not count.
    EXPECT_EQ(rig.mesh.evidence_acknowledged, 3);
  });
}

// Retries asked for by the host use up the same four attempts as timeouts do, so a host that
// always answers this way cannot keep the client busy forever. The result is HomeUnavailable even
// though answers came, and no virtual time has passed.
TEST(ClientAdmission, RetryAskedOnTheFourthAttemptEndsUnanswered) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    rig.mesh.on_sent = [&](const SentRequest& sent) {
      rig.lane.push(from_host(rejected_bytes(
          sent.request().attempt_id,
          values::HomeRejectionReason::plain(values::HomeRejectionReason::Kind::StaleSession))));
    };
    auto admitting = rig.admit();
    auto admitted = co_await admitting;
    EXPECT_EQ(admitted.error().kind(), VpnError::Kind::HomeUnavailable);
    EXPECT_EQ(rig.mesh.sent.size(), 4u);
    EXPECT_EQ(rt::now(), rig.started);
  });
}

// A timeout keeps the attempt id, so an answer to the first attempt is still good in the second.
// In the first row the second attempt sends at 20 seconds and takes the answer at 22, before its
// next send at 25.
TEST(ClientAdmission, LateAnswerToTheSameAttemptIdIsTakenInALaterAttempt) {
  struct Case {
    platform::Duration answer_at;
    std::vector<platform::Duration> sends;
  };
  const Case cases[] = {
      {22s, {0s, 5s, 10s, 15s, 20s}},
      // At the deadline the attempt ends first; the next attempt takes the queued answer
      // before its first send.
      {20s, {0s, 5s, 10s, 15s}},
  };
  for (const Case& c : cases) {
    test_support::CapturedLog log("mesh_vpn::service::home=warn");
    test_support::run_on_virtual_clock([&c]() -> Task<void> {
      AdmissionRig rig;
      rig.mesh.on_sent = [&](const SentRequest& sent) {
        // Only the first send gets an answer, so its delay is also the time since the start of the
        // admission.
        if (rig.mesh.sent.size() == 1) {
          deliver_later(rig.lane, c.answer_at, from_host(accepted_bytes(grant_for(sent.request()))));
        }
      };
      auto admitting = rig.admit();
      auto admitted = co_await admitting;
      EXPECT_TRUE(admitted.has_value());
      EXPECT_EQ(rt::now() - rig.started, c.answer_at);
      EXPECT_EQ(rig.send_times(), c.sends);
      // One timeout and one dropped session in both rows: the first attempt ran out, and the
      // second ended with the answer.
      EXPECT_EQ(rig.mesh.invalidated_at.size(), 1u);
    });
    EXPECT_EQ(lines_with(log, "timed out").size(), 1u);
  }
}

// A gateway asks nobody for admission, so it gets its fixed tunnel addresses and its own
// configuration back with no authorization.
TEST(ServiceAdmission, GatewayRoleSettlesTheGateOnceAndSendsNothing) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    rig.config.mode = config::VpnMode::Gateway;
    // The second pass stands for a repeated start on the same mesh, whose gate is by then already
    // settled.
    for (int start = 0; start < 2; ++start) {
      auto preparing = home::prepare_service_admission(rig.config, {}, rig.mesh, rig.lane, rig.cancellation,
                                                       *rig.telemetry);
      auto prepared = co_await preparing;
      EXPECT_TRUE(prepared.has_value());
      if (!prepared) co_return;
      EXPECT_FALSE(prepared->authorization.has_value());
      EXPECT_EQ(prepared->tunnel_ipv4, platform::net::parse_ip("10.77.0.1").value());
      EXPECT_EQ(prepared->tunnel_ipv6, platform::net::parse_ip("fd3a:51c8:92b4::1").value());
      EXPECT_EQ(prepared->config, rig.config);
    }
    EXPECT_TRUE(rig.mesh.sent.empty());
    EXPECT_TRUE(rig.mesh.settled);
    // Settling a settled gate changes nothing and resumes nothing.
    EXPECT_EQ(rig.mesh.gate_changes, 1);
    EXPECT_EQ(rig.mesh.resumes, 1);
  });
}

// The service does not run with its configured routes but with those of the granted policy, and it
// takes its tunnel addresses from the grant as well.
TEST(ServiceAdmission, ClientRoleRunsWithTheAdmittedRoutesAndAddresses) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    rig.accept_every_request();
    auto preparing =
        home::prepare_service_admission(rig.config, {}, rig.mesh, rig.lane, rig.cancellation, *rig.telemetry);
    auto prepared = co_await preparing;
    EXPECT_TRUE(prepared.has_value());
    if (!prepared) co_return;
    // Checked before the next line reads the handle, since a prepared gateway carries no
    // authorization.
    CO_ASSERT_TRUE(prepared->authorization.has_value());
    const values::HomeAdmission& granted = prepared->authorization->handle.admission();
    EXPECT_EQ(prepared->config.routes, granted.policy.route_list());
    EXPECT_EQ(prepared->tunnel_ipv4, platform::net::parse_ip("10.77.0.5").value());
    EXPECT_EQ(prepared->tunnel_ipv6, platform::net::parse_ip("fd3a:51c8:92b4::5").value());
    EXPECT_EQ(rig.mesh.resumes, 1);
  });
}

// Without a profile the admission fails before anything is sent. The gate must then stay unsettled
// and nothing may be resumed, because the client has no authorization to run under.
TEST(ServiceAdmission, FailedClientAdmissionLeavesTheGatePending) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    AdmissionRig rig;
    rig.config.home_client.reset();
    auto preparing =
        home::prepare_service_admission(rig.config, {}, rig.mesh, rig.lane, rig.cancellation, *rig.telemetry);
    auto prepared = co_await preparing;
    EXPECT_FALSE(prepared.has_value());
    EXPECT_FALSE(rig.mesh.settled);
    EXPECT_EQ(rig.mesh.resumes, 0);
  });
}

}  // namespace
}  // namespace mesh_vpn::service::testing
