// Home admission's other roads end to end, on the real clock over a test relay: a probe answered
// without a lease, the client's renewal recovering from a host that stopped answering, and a
// lease left unrenewed retiring on the host while the client's renewal times out.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "live_home_host.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"
#include "service/home/attempt_id.hpp"
#include "service/home/client_admission.hpp"
#include "service/home/client_renewal.hpp"
#include "service/home/retirement.hpp"
#include "service/renewal/renewal.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::service::adapters {
namespace home_renewal_live {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using testing::LIVE_LIMIT;

// A relay, a host and a client pool with circuits both ways, the host's request loop and its
// retirement task.
struct LiveHome {
  // Cancelled only in stop(); until then it is the token that the pools and the client's admission
  // run under.
  rt::CancellationToken service;
  std::unique_ptr<test_relay::TestRelay> relay;
  std::optional<mesh::MeshPool::Started> host_started;
  std::optional<mesh::MeshPool::Started> client_started;
  std::shared_ptr<testing::LiveHost> host = std::make_shared<testing::LiveHost>();
  std::string host_identity;
  std::string client_identity;
  // Kept apart from the service token so that stop() can end the retirement task and check its
  // result while both pools are still running.
  rt::CancellationToken retirement_stop;
  std::optional<rt::JoinHandle<void>> serving;
  std::optional<rt::JoinHandle<VpnResult<void>>> retiring;
  std::shared_ptr<telemetry::Telemetry> client_telemetry = telemetry::Telemetry::create(platform::system_clock());
  std::shared_ptr<PoolClientMesh> client_mesh;
  // The client has this one reader for its control payloads, so admit(), a test's own recv() and
  // an Acknowledger must take turns with it.
  std::optional<PoolControlLane> client_lane;

  // Empty once running, else what failed.
  rt::Task<std::string> start() {
    auto starting = testing::start_live_pools(service);
    auto pools = co_await std::move(starting);
    if (!pools) co_return pools.error();
    relay = std::move(pools->relay);
    host_started.emplace(std::move(pools->host));
    client_started.emplace(std::move(pools->client));
    host_identity = host_started->first->identity();
    client_identity = client_started->first->identity();

    // The pool and the admission must both be set before the request loop is spawned, because
    // LiveHost::services() hands them to every admission it runs.
    host->pool = host_started->first;
    // The client's identity is known only once its pool has started, so the admission that lists
    // it cannot be assembled earlier.
    host->admission = admission::GatewayAdmission::assemble(
        admission::fixtures::gateway_config({client_identity}), false, nullptr,
        admission::HomePasswordAccess::disabled(), platform::system_clock());
    {
      // The block ends the write guard's life, so the policy is in place and unlocked before the
      // request loop and the retirement task start.
      auto policy = co_await host->admission->home().host_policy.write();
      *policy = mesh_vpn::home::testing::host_policy();
    }
    // The loop keeps a reference to the payload queue inside host_started, so that optional must
    // stay in place until stop() has joined the loop.
    serving.emplace(rt::spawn(host->serve(host_started->second)));
    // The retirement device is built over the same registry and admission as the devices in
    // LiveHost::services(), so it can stop forwarders that the request loop started.
    retiring.emplace(rt::spawn(home::retire_home_forwarders(
        std::make_shared<ForwarderPacketDevice>(host->forwarders, host->admission), host->admission,
        retirement_stop)));

    // Requests need this direction and answers the other, so both are proven before any test
    // sends. What until_routed sends is packet data, which the control lanes skip, so it leaves no
    // entry among the host's outcomes.
    auto to_host = testing::until_routed(*client_started->first, host_identity);
    if (!co_await std::move(to_host)) co_return "no circuit to the host";
    auto to_client = testing::until_routed(*host_started->first, client_identity);
    if (!co_await std::move(to_client)) co_return "no circuit to the client";
    client_mesh = std::make_shared<PoolClientMesh>(client_started->first);
    client_lane.emplace(client_started->second);
    co_return std::string();
  }

  rt::Task<VpnResult<home::ClientAuthorization>> admit() {
    // The config lives in this coroutine's frame, and awaiting the admission here, rather than
    // returning its task, keeps the config alive until the admission has finished with it.
    const config::AppConfig config = testing::client_config(host_identity, std::nullopt);
    auto admitting = home::authenticate_home_client({}, *client_mesh, *client_lane, config, service, *client_telemetry);
    co_return co_await std::move(admitting);
  }

  // Looks the lease up by the client's identity in the host's current admission state; a null
  // handle means the host holds no lease for that client.
  rt::Task<admission::ClientLeaseHandle> host_lease() {
    auto lookup = host->admission->by_identity(client_identity);
    co_return co_await std::move(lookup);
  }

  // Takes things down in dependency order: the retirement task while the mesh still runs, then the
  // pools, then the request loop, and the forwarder registry last. The checks on the optionals let
  // it run after a start that got only part of the way.
  rt::Task<void> stop() {
    retirement_stop.cancel();
    if (retiring) {
      auto retirement_end = co_await std::move(*retiring);
      // The outer value says the task was joined and the inner one that it returned success, so
      // cancelling the retirement task has to count as a clean end.
      EXPECT_TRUE(retirement_end.has_value() && retirement_end->has_value());
    }
    service.cancel();
    if (host_started) {
      auto host_shutdown = host_started->first->shutdown();
      co_await std::move(host_shutdown);
    }
    if (client_started) {
      auto client_shutdown = client_started->first->shutdown();
      co_await std::move(client_shutdown);
    }
    if (serving) {
      // The loop takes no token and ends by itself only when its lane closes, so it is aborted.
      // Its join result may then be an error and is ignored.
      serving->abort();
      auto serve_end = co_await std::move(*serving);
      (void)serve_end;
    }
    // Shut down only after the request loop has been joined, so that no admission can still be
    // adding a forwarder.
    auto registry_end = host->forwarders->shutdown();
    (void)co_await std::move(registry_end);
  }
};

// The client's inbound side as the pump runs it: each acceptance from the host is checked
// against the pending renewal, and an acknowledged one advances the renewal's channel.
struct Acknowledger {
  // The loop runs as a spawned task on a multi-threaded runtime while the test reads the errors,
  // hence the lock.
  std::mutex lock;
  std::vector<std::string> errors;  // under lock

  // The lane is borrowed, so it must outlive the task; the other arguments are held by value in
  // the coroutine's frame.
  rt::Task<void> run(PoolControlLane& lane, std::shared_ptr<PoolClientMesh> mesh,
                     home::ClientAuthorization authorization, std::shared_ptr<telemetry::Telemetry> telemetry,
                     rt::watch::Sender<std::uint64_t> acknowledgements) {
    // Starts at the value the channel was created with, so the first acknowledgement sends 1 and
    // each later one a value not seen before.
    std::uint64_t acknowledged = 0;
    for (;;) {
      auto receiving = lane.recv();
      std::optional<home::ControlPayload> received = co_await std::move(receiving);
      // An empty result means the lane has closed, which is the loop's only way out apart from an
      // abort.
      if (!received) co_return;
      auto decoded = control::home::decode_home(platform::ByteView(received->bytes.data(), received->bytes.size()));
      // Null both when the bytes do not decode and when they hold some other Home message; such
      // payloads are skipped without being recorded as errors.
      const auto* accepted = decoded ? std::get_if<control::home::HomeAcceptedMessage>(&*decoded) : nullptr;
      if (accepted == nullptr || !received->endpoint) continue;
      // There are three outcomes: an error is recorded, true advances the channel, and false is
      // passed over, leaving both the error list and the count as they were.
      auto applied = home::acknowledge_home_renewal(*mesh, received->sender, *received->endpoint, authorization,
                                                    *accepted, *telemetry);
      if (!applied) {
        std::lock_guard hold(lock);
        errors.push_back(to_string(applied.error()));
      } else if (*applied) {
        acknowledgements.send(++acknowledged);
      }
    }
  }
  std::vector<std::string> recorded() {
    std::lock_guard hold(lock);
    return errors;
  }
};

bool shows(const telemetry::Telemetry& telemetry, telemetry::StatusCode state, std::string_view message) {
  // One snapshot serves both comparisons, so the state and the message are known to belong to the
  // same moment.
  const telemetry::BackendSnapshot status = telemetry.snapshot();
  return status.state == state && status.message == message;
}

TEST(HomeAdmissionLive, AProbeIsAnsweredWithoutALease) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off");
  auto runtime = rt::Runtime::multi_thread({});
  // The lambda is a temporary that lives until the end of this statement, and block_on returns
  // only when the coroutine is done, so what it captures by reference stays valid throughout.
  runtime.block_on([&]() -> rt::Task<void> {
    LiveHome live;
    auto starting = live.start();
    const std::string failed = co_await std::move(starting);
    CO_ASSERT_TRUE(failed.empty(), failed);

    const config::AppConfig config = testing::client_config(live.host_identity, std::nullopt);
    auto attempt = home::attempt_id();
    CO_ASSERT_TRUE(attempt.has_value());
    // The request is built as for a real connect and differs only in its operation. It goes
    // straight to the pool instead of through admit(), so the test has to read the answer from the
    // lane itself.
    mesh_vpn::home::HomeConnectRequest probe = home::initial_request(*config.home_client, config, {}, *attempt);
    probe.operation = mesh_vpn::home::HomeAdmissionOperation::Probe;
    auto encoded = control::home::encode_home_request(probe);
    CO_ASSERT_TRUE(encoded.has_value(), to_string(encoded.error()));
    auto sending = live.client_started->first->send_routed(live.host_identity, std::move(*encoded));
    auto sent = co_await std::move(sending);
    CO_ASSERT_TRUE(sent.has_value(), to_string(sent.error()));

    auto answer_wait = rt::timeout(LIVE_LIMIT, live.client_lane->recv());
    auto answer = co_await std::move(answer_wait);
    // The outer value is missing when the time limit ran out, the inner one when the lane closed
    // without a payload.
    CO_ASSERT_TRUE(answer.has_value() && answer->has_value());
    auto decoded = control::home::decode_home(platform::ByteView((*answer)->bytes.data(), (*answer)->bytes.size()));
    CO_ASSERT_TRUE(decoded.has_value(), to_string(decoded.error()));
    const auto* accepted = std::get_if<control::home::HomeAcceptedMessage>(&*decoded);
    CO_ASSERT_TRUE(accepted != nullptr);
    // The echoed attempt id ties this answer to the probe just sent.
    EXPECT_EQ(accepted->admission.attempt_id, *attempt);

    // The host holds nothing for it: no lease, no forwarder.
    auto probed_lookup = live.host_lease();
    const admission::ClientLeaseHandle after_probe = co_await std::move(probed_lookup);
    EXPECT_EQ(after_probe, nullptr);
    EXPECT_EQ(live.host->forwarders->size(), 0u);
    EXPECT_EQ(live.host->recorded(), (std::vector<std::string>{"ok"}));

    // The would-be admission left nothing behind that stands in the way of the real one.
    auto admitting = live.admit();
    auto admitted = co_await std::move(admitting);
    CO_ASSERT_TRUE(admitted.has_value(), to_string(admitted.error()));
    // A different session id shows that the real admission opened a session of its own instead of
    // taking over the one named in the probe's answer.
    EXPECT_NE(admitted->handle.admission().session_id, accepted->admission.session_id);
    EXPECT_EQ(live.host->forwarders->size(), 1u);

    auto stopping = live.stop();
    co_await std::move(stopping);
  }());
}

TEST(HomeAdmissionLive, RenewalRecoversFromASilentHostAndSettlesAtItsNextAcknowledgement) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off");
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    LiveHome live;
    auto starting = live.start();
    const std::string failed = co_await std::move(starting);
    CO_ASSERT_TRUE(failed.empty(), failed);
    auto admitting = live.admit();
    auto admitted = co_await std::move(admitting);
    CO_ASSERT_TRUE(admitted.has_value(), to_string(admitted.error()));

    // Set after the admission and before the renewal task exists, so the very first Renew already
    // meets silence. Other operations are still answered, since the host checks the flag only for
    // Renew.
    live.host->renewals_unanswered = true;
    auto [acknowledged, acknowledgements] = rt::watch::channel<std::uint64_t>(0);
    auto acknowledger = std::make_shared<Acknowledger>();
    // Takes over the lane that admit() has finished with, and starts before the renewal so that a
    // reader is there for its first answer.
    auto answering = rt::spawn(
        acknowledger->run(*live.client_lane, live.client_mesh, *admitted, live.client_telemetry, std::move(acknowledged)));
    auto request = renewal::RenewalRequest::home(*admitted, std::nullopt);
    CO_ASSERT_TRUE(request.has_value(), to_string(request.error()));
    rt::CancellationToken renewal_stop;
    auto renewing = rt::spawn(renewal::renew_client_admission(live.client_mesh, live.host_identity,
                                                              std::move(*request), std::move(acknowledgements),
                                                              renewal_stop, *live.client_telemetry));

    // Unanswered for 20 s, the client restores its route to the host.
    auto restoring = testing::eventually(
        [&live] {
          return shows(*live.client_telemetry, telemetry::StatusCode::Preparing, "Restoring authenticated VPN route");
        },
        20s + LIVE_LIMIT);
    // The condition is polled every 50 ms for up to 20 + 90 = 110 s, so a loaded machine delays
    // the test rather than failing it.
    const bool restored = co_await std::move(restoring);
    CO_ASSERT_TRUE(restored);
    const std::vector<std::string> while_silent = live.host->recorded();
    // At least one Renew reached the host and was dropped there, so the client's silence comes
    // from the flag and not from requests lost on the way.
    EXPECT_NE(std::find(while_silent.begin(), while_silent.end(), "unanswered"), while_silent.end());

    // The host answers again: the next renewal is acknowledged and the client is connected.
    live.host->renewals_unanswered = false;
    auto settling = testing::eventually(
        [&live] { return shows(*live.client_telemetry, telemetry::StatusCode::Running, "Connected"); });
    const bool settled = co_await std::move(settling);
    CO_ASSERT_TRUE(settled);
    EXPECT_TRUE(acknowledger->recorded().empty());
    // The handle from the first admission is still the live one, and the matching session ids
    // below show that recovery renewed the lease rather than admitting the client again.
    EXPECT_TRUE(admitted->handle.ensure_live());
    auto lease_lookup = live.host_lease();
    const admission::ClientLeaseHandle lease = co_await std::move(lease_lookup);
    CO_ASSERT_TRUE(lease != nullptr && lease->authorization() != nullptr);
    EXPECT_EQ(lease->authorization()->admission().session_id, admitted->handle.admission().session_id);
    EXPECT_FALSE(lease->authorization()->is_cancelled());

    renewal_stop.cancel();
    auto renewal_end = co_await std::move(renewing);
    // Cancelling the renewal is an orderly stop, so its task must return success and not an error.
    EXPECT_TRUE(renewal_end.has_value() && renewal_end->has_value());
    // The acknowledger has no token, so it is aborted; it is joined here because it borrows the
    // lane inside live.
    answering.abort();
    auto answer_end = co_await std::move(answering);
    (void)answer_end;
    auto stopping = live.stop();
    co_await std::move(stopping);
  }());
}

TEST(HomeAdmissionLive, AnUnrenewedLeaseRetiresAndTheClientsRenewalTimesOutAtExpiry) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off");
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    LiveHome live;
    auto starting = live.start();
    const std::string failed = co_await std::move(starting);
    CO_ASSERT_TRUE(failed.empty(), failed);
    auto admitting = live.admit();
    auto admitted = co_await std::move(admitting);
    CO_ASSERT_TRUE(admitted.has_value(), to_string(admitted.error()));
    // Read before the renewal starts, so that the end of the renewal can be compared with the
    // deadline given at admission.
    const VpnResult<platform::Instant> expiry = admitted->handle.expires_at();
    CO_ASSERT_TRUE(expiry.has_value());
    auto lease_lookup = live.host_lease();
    // Holding the handle keeps the lease readable after the host has dropped it, which the polling
    // below needs to see its authorization cancelled.
    const admission::ClientLeaseHandle lease = co_await std::move(lease_lookup);
    CO_ASSERT_TRUE(lease != nullptr && lease->authorization() != nullptr);
    EXPECT_EQ(live.host->forwarders->size(), 1u);

    live.host->renewals_unanswered = true;
    // No acknowledger runs here, as no renewal is answered. The sender stays in this scope unused,
    // so the channel is not closed while the renewal runs.
    auto [acknowledged, acknowledgements] = rt::watch::channel<std::uint64_t>(0);
    auto request = renewal::RenewalRequest::home(*admitted, std::nullopt);
    CO_ASSERT_TRUE(request.has_value(), to_string(request.error()));
    rt::CancellationToken renewal_stop;
    auto renewing = rt::spawn(renewal::renew_client_admission(live.client_mesh, live.host_identity,
                                                              std::move(*request), std::move(acknowledgements),
                                                              renewal_stop, *live.client_telemetry));

    // On the host the retirement task ends the lease at its deadline and stops its forwarder.
    auto retiring = testing::eventually(
        [&live, &lease] { return lease->authorization()->is_cancelled() && live.host->forwarders->size() == 0; },
        60s + LIVE_LIMIT);
    // Waits for both effects together, the cancelled authorization and the empty registry, for up
    // to 60 + 90 = 150 s.
    const bool retired = co_await std::move(retiring);
    CO_ASSERT_TRUE(retired);
    auto gone_lookup = live.host_lease();
    const admission::ClientLeaseHandle gone = co_await std::move(gone_lookup);
    EXPECT_EQ(gone, nullptr);

    // The client's renewal ends with its timeout once its authorization expired.
    auto renewal_wait = rt::timeout(LIVE_LIMIT, std::move(renewing));
    auto renewal_end = co_await std::move(renewal_wait);
    CO_ASSERT_TRUE(renewal_end.has_value() && renewal_end->has_value());
    // Three layers are unwrapped: the timeout's result, then the join result, then the renewal's
    // own result, which must be the error.
    const VpnResult<void>& ended = **renewal_end;
    CO_ASSERT_TRUE(!ended.has_value());
    EXPECT_EQ(ended.error().kind(), VpnError::Kind::ConnectionTimeout);
    EXPECT_EQ(to_string(ended.error()), "connection to " + live.host_identity + " timed out");
    // The renewal may end late but not early: giving up before the admission's deadline would fail
    // here.
    EXPECT_GE(rt::now(), *expiry);
    EXPECT_FALSE(admitted->handle.ensure_live());
    EXPECT_TRUE(shows(*live.client_telemetry, telemetry::StatusCode::Preparing,
                      "VPN host authorization expired while reconnecting"));
    const std::vector<std::string> outcomes = live.host->recorded();
    CO_ASSERT_TRUE(!outcomes.empty());
    EXPECT_EQ(outcomes.front(), "ok");
    // The single "ok" is the admission itself; a second would mean that the host had processed a
    // renewal and extended the lease.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);

    (void)acknowledged;
    auto stopping = live.stop();
    co_await std::move(stopping);
  }());
}

}  // namespace home_renewal_live
}  // namespace mesh_vpn::service::adapters
