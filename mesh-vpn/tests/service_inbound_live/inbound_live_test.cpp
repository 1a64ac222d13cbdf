// The host's inbound pump on a real mesh: two mesh pools on one test relay over loopback
// QUIC; a device's Home connect request crosses the mesh, the host's pump takes it from the
// pool's control lane, starts its admission on a lane, and the device receives the host's
// acceptance while the host now holds its Home lease.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../home/home_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "../service_home/home_service_rig.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/control/home.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/inbound/pool_adapters.hpp"
#include "service/inbound/pump.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::inbound {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: these wait for events on a loaded machine.
constexpr platform::Duration INBOUND_LIVE_LIMIT = 90s;

// The host hands nothing else on in this test.
class NoHandlers final : public InboundHandlers {
 public:
  rt::Task<void> pairing_task(std::string, std::vector<std::uint8_t>, mesh::AuthenticatedEndpoint) override {
    co_return;
  }
  rt::Task<void> deliver_batch(const mesh::ReceivedPayload&, const protocol::PacketViews&,
                               admission::ClientLeaseHandle) override {
    co_return;
  }
  rt::Task<VpnResult<void>> presence_probe(std::string, control::home::HomePresenceProbe,
                                           mesh::AuthenticatedEndpoint) override {
    co_return VpnResult<void>();
  }
  rt::Task<VpnResult<void>> client_answer(std::string, control::home::HomeMessage,
                                          mesh::AuthenticatedEndpoint) override {
    co_return VpnResult<void>();
  }
};

TEST(InboundPumpLive, AHomeRequestCrossesTheMeshAndIsAcceptedThroughThePumpAndItsLanes) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off,mesh_vpn::service=warn");
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto host_telemetry = telemetry::Telemetry::create(platform::system_clock());
    auto starting = mesh::testing::start_live_pools(service, host_telemetry);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host, host_payloads] = pools->host;
    auto& [client, client_payloads] = pools->client;

    // The host admits the client's identity and has a Home policy.
    auto admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config({client->identity()}),
                                                           false, nullptr, admission::HomePasswordAccess::disabled());
    {
      auto policy = co_await admission->home().host_policy.write();
      *policy = mesh_vpn::home::testing::host_policy();
    }
    auto journal = std::make_shared<home::testing::Journal>();
    const auto answers = home_admission_mesh(host);
    InboundPump pump;
    pump.role = ServiceRole::HomeHost;
    pump.admission = admission;
    pump.endpoints = host;
    pump.mesh = answers;
    pump.home_services = home::HomeAdmissionServices{
        .device = std::make_shared<home::testing::FakeHomeDevice>(journal),
        .admission = admission,
        .mesh = answers,
        .network = std::make_shared<home::testing::PassingNetworkCheck>(),
        .host = nullptr,
    };
    pump.packet_device = true;
    pump.telemetry = host_telemetry;
    pump.handlers = std::make_shared<NoHandlers>();
    rt::CancellationToken pump_cancel;
    auto pumping = rt::spawn(mesh_to_device(std::move(pump), std::move(host_payloads), pump_cancel));

    // The device sends until the mesh has a verified circuit to the host.
    const auto request = control::home::encode_home_request(
                             home::testing::home_request(mesh_vpn::home::HomeAdmissionOperation::Initial, 7))
                             .value();
    const platform::Instant end = rt::now() + INBOUND_LIVE_LIMIT;
    for (;;) {
      auto sending = client->send_admission_request(host->identity(), request, 1);
      auto sent = co_await std::move(sending);
      if (sent) break;
      CO_ASSERT_TRUE(rt::now() < end, to_string(sent.error()));
      co_await rt::sleep(100ms);
    }

    auto receiving = rt::timeout(INBOUND_LIVE_LIMIT, client_payloads.recv_control_first(true));
    auto received = co_await std::move(receiving);
    CO_ASSERT_TRUE(received.has_value() && received->has_value());
    EXPECT_EQ((*received)->sender, host->identity());
    EXPECT_EQ(home::testing::answer_summary((*received)->payload), "accepted Available");
    auto looking = admission->by_identity(client->identity());
    const auto lease = co_await std::move(looking);
    CO_ASSERT_TRUE(lease != nullptr);
    EXPECT_TRUE(lease->is_home());
    EXPECT_EQ(journal->lines().front(), "prepare");

    pump_cancel.cancel();
    auto ended = co_await std::move(pumping);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended);
    auto host_stopping = host->shutdown();
    co_await std::move(host_stopping);
    auto client_stopping = client->shutdown();
    co_await std::move(client_stopping);
  }());
  EXPECT_TRUE(log.lines().empty()) << "no admission failed, no payload was dropped with a warning";
}

}  // namespace
}  // namespace mesh_vpn::service::inbound
