// Home admission end to end: a host and a client mesh pool on one test relay, joined only
// through the pool adapters. The client's admission runs as the service runs it; on the host a
// small loop reads the control lane and hands each Home request to the host's admission with
// the forwarder registry as its packet device, while the retirement task runs beside it.

#include <gtest/gtest.h>

#include <memory>

#include "../admission/admission_fixtures.hpp"
#include "live_home_host.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/home/client_admission.hpp"
#include "service/home/client_renewal.hpp"
#include "service/home/retirement.hpp"
#include "service/renewal/request.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::service::adapters {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using testing::client_config;
using testing::eventually;
using testing::LIVE_LIMIT;
using testing::LiveHost;
using testing::until_routed;

// "correct horse battery" under Argon2id with tiny parameters.
constexpr std::string_view LIVE_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";

TEST(HomeAdmissionLive, ClientIsAdmittedRenewsAndIsRefusedOverTheMesh) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off");
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto starting = testing::start_live_pools(service);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host_pool, host_payloads] = pools->host;
    auto& [client_pool, client_payloads] = pools->client;
    const std::string host_identity = host_pool->identity();
    const std::string client_identity = client_pool->identity();

    auto host = std::make_shared<LiveHost>();
    host->pool = host_pool;
    host->admission = admission::GatewayAdmission::assemble(
        admission::fixtures::gateway_config({client_identity}), false, nullptr,
        admission::HomePasswordAccess::disabled(), platform::system_clock());
    {
      auto policy = co_await host->admission->home().host_policy.write();
      *policy = mesh_vpn::home::testing::host_policy();
    }
    auto serving = rt::spawn(host->serve(host_payloads));
    rt::CancellationToken retirement_stop;
    auto retiring = rt::spawn(home::retire_home_forwarders(
        std::make_shared<ForwarderPacketDevice>(host->forwarders, host->admission), host->admission,
        retirement_stop));

    // Circuits both ways before the admission's own sends.
    auto to_host = until_routed(*client_pool, host_identity);
    const bool host_reached = co_await std::move(to_host);
    CO_ASSERT_TRUE(host_reached);
    auto to_client = until_routed(*host_pool, client_identity);
    const bool client_reached = co_await std::move(to_client);
    CO_ASSERT_TRUE(client_reached);

    auto client_telemetry = telemetry::Telemetry::create(platform::system_clock());
    PoolClientMesh client_mesh(client_pool);
    PoolControlLane client_lane(client_payloads);

    // A listed device is admitted: its authorization is active and bound on both sides, and the
    // host runs its lease's forwarder.
    const config::AppConfig plain_config = client_config(host_identity, std::nullopt);
    auto admitting =
        home::authenticate_home_client({}, client_mesh, client_lane, plain_config, service, *client_telemetry);
    auto admitted = co_await std::move(admitting);
    CO_ASSERT_TRUE(admitted.has_value(), to_string(admitted.error()));
    EXPECT_TRUE(admitted->handle.ensure_live());
    auto lease_lookup = host->admission->by_identity(client_identity);
    admission::ClientLeaseHandle lease = co_await std::move(lease_lookup);
    CO_ASSERT_TRUE(lease != nullptr && lease->authorization() != nullptr);
    EXPECT_EQ(lease->authorization()->admission().session_id, admitted->handle.admission().session_id);
    EXPECT_EQ(host->forwarders->size(), 1u);

    // A renewal is acknowledged over the endpoint the answer came on.
    auto renewal = home::encode_home_renewal(admitted->handle, 0, false);
    CO_ASSERT_TRUE(renewal.has_value(), to_string(renewal.error()));
    auto renewing = client_pool->send_routed(host_identity, std::move(*renewal));
    auto renewed = co_await std::move(renewing);
    CO_ASSERT_TRUE(renewed.has_value(), to_string(renewed.error()));
    auto answer_wait = rt::timeout(LIVE_LIMIT, client_lane.recv());
    auto answer = co_await std::move(answer_wait);
    CO_ASSERT_TRUE(answer.has_value() && answer->has_value() && (*answer)->endpoint.has_value());
    auto decoded = control::home::decode_home(platform::ByteView((*answer)->bytes.data(), (*answer)->bytes.size()));
    CO_ASSERT_TRUE(decoded.has_value(), to_string(decoded.error()));
    const auto* accepted = std::get_if<control::home::HomeAcceptedMessage>(&*decoded);
    CO_ASSERT_TRUE(accepted != nullptr);
    auto acknowledged = home::acknowledge_home_renewal(client_mesh, (*answer)->sender, *(*answer)->endpoint,
                                                       *admitted, *accepted, *client_telemetry);
    CO_ASSERT_TRUE(acknowledged.has_value(), to_string(acknowledged.error()));
    EXPECT_TRUE(*acknowledged);
    EXPECT_EQ(host->recorded(), (std::vector<std::string>{"ok", "ok"}));

    // Restarted over a new peer session, the device's new Initial is told to reconnect and its
    // Replace takes the session over: the old lease's authorization ends and its forwarder goes.
    CO_ASSERT_TRUE(client_pool->invalidate_peer_session(host_identity).has_value());
    auto readmitting =
        home::authenticate_home_client({}, client_mesh, client_lane, plain_config, service, *client_telemetry);
    auto readmitted = co_await std::move(readmitting);
    CO_ASSERT_TRUE(readmitted.has_value(), to_string(readmitted.error()));
    EXPECT_NE(readmitted->handle.admission().session_id, admitted->handle.admission().session_id);
    auto successor_lookup = host->admission->by_identity(client_identity);
    const admission::ClientLeaseHandle successor = co_await std::move(successor_lookup);
    CO_ASSERT_TRUE(successor != nullptr && successor != lease);
    EXPECT_EQ(successor->authorization()->admission().session_id, readmitted->handle.admission().session_id);
    EXPECT_TRUE(lease->authorization()->is_cancelled());
    auto predecessor_gone = eventually([&host] { return host->forwarders->size() == 1; });
    const bool replaced = co_await std::move(predecessor_gone);
    CO_ASSERT_TRUE(replaced);
    EXPECT_EQ(host->recorded(), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
    lease = successor;

    // Taken off the allowed list, the device's lease ends and its forwarder goes.
    auto delisting = host->admission->update_whitelist(true, {});
    const VpnResult<void> delisted = co_await std::move(delisting);
    CO_ASSERT_TRUE(delisted.has_value());
    auto forwarder_gone = eventually([&host] { return host->forwarders->size() == 0; });
    const bool gone = co_await std::move(forwarder_gone);
    CO_ASSERT_TRUE(gone);
    EXPECT_TRUE(lease->authorization()->is_cancelled());

    // Now unknown, the device is refused with the host's own text.
    auto refusing =
        home::authenticate_home_client({}, client_mesh, client_lane, plain_config, service, *client_telemetry);
    auto refused = co_await std::move(refusing);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().kind(), VpnError::Kind::HomeRejected);
    EXPECT_NE(to_string(refused.error()).find("This device is not allowed"), std::string::npos)
        << to_string(refused.error());

    // A host that takes the access password refuses a wrong one with its text.
    auto password_access = admission::HomePasswordAccess::create(LIVE_VERIFIER);
    CO_ASSERT_TRUE(password_access.has_value());
    auto password_host = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config({}), false, nullptr,
                                                               *password_access, platform::system_clock());
    {
      auto policy = co_await password_host->home().host_policy.write();
      *policy = mesh_vpn::home::testing::host_policy();
    }
    {
      std::lock_guard hold(host->lock);
      host->admission = password_host;
    }
    const config::AppConfig guessing_config = client_config(host_identity, "wrong horse");
    auto guessing =
        home::authenticate_home_client({}, client_mesh, client_lane, guessing_config, service, *client_telemetry);
    auto guessed = co_await std::move(guessing);
    CO_ASSERT_TRUE(!guessed.has_value());
    EXPECT_NE(to_string(guessed.error()).find("The access password for this home is not correct"), std::string::npos)
        << to_string(guessed.error());
    EXPECT_EQ(host->forwarders->size(), 0u);

    // The right password admits the device, and its renewals carry it: the host checks the
    // password again on every renewal of a lease it admitted with the password.
    const config::AppConfig password_config = client_config(host_identity, "correct horse battery");
    auto entering =
        home::authenticate_home_client({}, client_mesh, client_lane, password_config, service, *client_telemetry);
    auto entered = co_await std::move(entering);
    CO_ASSERT_TRUE(entered.has_value(), to_string(entered.error()));
    auto password_renewal = renewal::RenewalRequest::home(*entered, std::nullopt);
    CO_ASSERT_TRUE(password_renewal.has_value(), to_string(password_renewal.error()));
    auto sending_renewal = client_pool->send_routed(host_identity, password_renewal->encoded());
    auto sent_renewal = co_await std::move(sending_renewal);
    CO_ASSERT_TRUE(sent_renewal.has_value(), to_string(sent_renewal.error()));
    auto renewal_answer_wait = rt::timeout(LIVE_LIMIT, client_lane.recv());
    auto renewal_answer = co_await std::move(renewal_answer_wait);
    CO_ASSERT_TRUE(renewal_answer.has_value() && renewal_answer->has_value());
    auto renewal_decoded = control::home::decode_home(
        platform::ByteView((*renewal_answer)->bytes.data(), (*renewal_answer)->bytes.size()));
    CO_ASSERT_TRUE(renewal_decoded.has_value(), to_string(renewal_decoded.error()));
    EXPECT_NE(std::get_if<control::home::HomeAcceptedMessage>(&*renewal_decoded), nullptr);

    retirement_stop.cancel();
    auto retirement_end = co_await std::move(retiring);
    EXPECT_TRUE(retirement_end.has_value() && retirement_end->has_value());
    service.cancel();
    auto host_shutdown = host_pool->shutdown();
    co_await std::move(host_shutdown);
    auto client_shutdown = client_pool->shutdown();
    co_await std::move(client_shutdown);
    serving.abort();
    auto serve_end = co_await std::move(serving);
    (void)serve_end;
    auto registry_end = host->forwarders->shutdown();
    (void)co_await std::move(registry_end);
  }());
}

}  // namespace
}  // namespace mesh_vpn::service::adapters
