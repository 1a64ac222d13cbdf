// Classic admission end to end: a small classic client sends its connection request over a
// mesh pool to a plain gateway's pool; the gateway's loop reads its control lane and runs
// the classic admission task, which answers through the pool adapter. A listed device gets
// its tunnel pair, one taken off the list is refused with the gateway's text.

#include <gtest/gtest.h>

#include "../admission/admission_fixtures.hpp"
#include "live_mesh.hpp"
#include "mesh_vpn/control/classic.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/adapters/pool_adapters.hpp"
#include "service/classic/admission.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::service::adapters {
namespace {

namespace rt = platform::runtime;
using testing::classic_connect_request;
using testing::LIVE_LIMIT;

// The gateway's side: each classic connection request read from the control lane is run.
rt::Task<void> serve_classic(mesh::IncomingPayloads& payloads, std::shared_ptr<const ControlSender> sender,
                             std::shared_ptr<admission::GatewayAdmission> admission,
                             std::shared_ptr<telemetry::Telemetry> telemetry) {
  // The lane reads from payloads the caller owns, so the caller has to keep them alive until this
  // task has ended.
  PoolControlLane lane(payloads);
  for (;;) {
    auto receiving = lane.recv();
    std::optional<home::ControlPayload> received = co_await std::move(receiving);
    // An empty result means the lane has ended, which is the loop's one way out apart from being
    // aborted.
    if (!received) co_return;
    auto decoded = control::classic::decode(platform::ByteView(received->bytes.data(), received->bytes.size()));
    // Decoding has two layers: an error, or a success that holds no message. Both skip the payload
    // and keep the loop reading, so one odd payload does not stop the gateway from answering.
    if (!decoded || !*decoded) continue;
    auto* request = std::get_if<control::classic::ConnectRequest>(&**decoded);
    if (request == nullptr) continue;
    // The requester's identity is taken from the received payload, not from the request's
    // contents. Each request is awaited before the next is read, so requests are answered one at a
    // time and in order.
    auto running =
        classic::process_admission_request(sender, received->sender, std::move(*request), admission, telemetry);
    co_await std::move(running);
  }
}

// Sends the request and reads the gateway's answer.
rt::Task<std::optional<control::classic::Message>> ask(mesh::MeshPool& client, PoolControlLane& lane,
                                                       std::string gateway) {
  auto sending = client.send_admission_request(std::move(gateway), classic_connect_request(), 1);
  auto sent = co_await std::move(sending);
  // Each failing step here ends in the same empty result, so the test needs one check to know that
  // an answer arrived and could be decoded.
  if (!sent) co_return std::nullopt;
  auto waiting = rt::timeout(LIVE_LIMIT, lane.recv());
  auto answer = co_await std::move(waiting);
  // The outer layer is empty-handed when the time limit passes, the inner one when the lane ends
  // before an answer comes.
  if (!answer || !*answer) co_return std::nullopt;
  auto decoded = control::classic::decode(platform::ByteView((*answer)->bytes.data(), (*answer)->bytes.size()));
  if (!decoded || !*decoded) co_return std::nullopt;
  co_return std::move(**decoded);
}

TEST(ClassicAdmissionLive, AListedDeviceGetsItsTunnelAndAnUnlistedOneTheRefusal) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off");
  auto runtime = rt::Runtime::multi_thread({});
  // The lambda captures by reference and its closure is a temporary; that holds because block_on
  // returns only when the task is done, within the same full expression.
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto starting = testing::start_live_pools(service);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    // These names are references into pools, which therefore has to outlive the serving task that
    // reads gateway_payloads.
    auto& [gateway_pool, gateway_payloads] = pools->host;
    auto& [client_pool, client_payloads] = pools->client;
    const std::string gateway_identity = gateway_pool->identity();
    const std::string client_identity = client_pool->identity();

    // The list is built from the identity the client's pool reports, so the pools have to be
    // started first. The test keeps the same admission object as the serving loop, which lets it
    // look up the lease and change the list later.
    auto admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config({client_identity}),
                                                           true, nullptr, admission::HomePasswordAccess::disabled(),
                                                           platform::system_clock());
    auto serving = rt::spawn(serve_classic(gateway_payloads, std::make_shared<PoolHomeAdmissionMesh>(gateway_pool),
                                           admission, telemetry::Telemetry::create(platform::system_clock())));
    // Both directions are waited for before anything is asked: the request travels one way and the
    // answer the other, and ask gives the answer only LIVE_LIMIT to arrive.
    auto to_gateway = testing::until_routed(*client_pool, gateway_identity);
    const bool gateway_reached = co_await std::move(to_gateway);
    CO_ASSERT_TRUE(gateway_reached);
    auto to_client = testing::until_routed(*gateway_pool, client_identity);
    const bool client_reached = co_await std::move(to_client);
    CO_ASSERT_TRUE(client_reached);
    // Both questions read their answer from this one lane. The second is asked only after the
    // first answer has been taken out, so the answers cannot be mixed up.
    PoolControlLane client_lane(client_payloads);

    auto asking = ask(*client_pool, client_lane, gateway_identity);
    auto answer = co_await std::move(asking);
    CO_ASSERT_TRUE(answer.has_value());
    // get_if gives null if the gateway answered with another message, such as a refusal, so the
    // pointer is checked before the addresses are read.
    const auto* accepted = std::get_if<control::classic::Accepted>(&*answer);
    CO_ASSERT_TRUE(accepted != nullptr);
    // The gateway's own lease is looked up to show that the addresses told to the client are the
    // ones recorded for it.
    auto looking = admission->by_identity(client_identity);
    const admission::ClientLeaseHandle lease = co_await std::move(looking);
    CO_ASSERT_TRUE(lease != nullptr);
    EXPECT_EQ(lease->lease().tunnel_ipv4, accepted->tunnel_ipv4);
    EXPECT_EQ(lease->lease().tunnel_ipv6, accepted->tunnel_ipv6);
    EXPECT_TRUE(client_pool->evidence()->ledger().contains(gateway_identity)) << "the request left evidence";

    // The update is awaited before the second request goes out, so that request is judged against
    // the empty list and not the one that admitted the device.
    auto delisting = admission->update_whitelist(true, {});
    const VpnResult<void> delisted = co_await std::move(delisting);
    CO_ASSERT_TRUE(delisted.has_value());
    auto asking_again = ask(*client_pool, client_lane, gateway_identity);
    auto refusal = co_await std::move(asking_again);
    CO_ASSERT_TRUE(refusal.has_value());
    const auto* rejected = std::get_if<control::classic::Rejected>(&*refusal);
    CO_ASSERT_TRUE(rejected != nullptr);
    EXPECT_EQ(rejected->message, "identity is not allowed");

    service.cancel();
    auto gateway_shutdown = gateway_pool->shutdown();
    co_await std::move(gateway_shutdown);
    auto client_shutdown = client_pool->shutdown();
    co_await std::move(client_shutdown);
    // The loop may still be waiting on its lane, so it is aborted and then awaited: it must be
    // finished before the payloads and the pools it uses leave this frame. How it ended does not
    // matter.
    serving.abort();
    auto serve_end = co_await std::move(serving);
    (void)serve_end;
  }());
}

}  // namespace
}  // namespace mesh_vpn::service::adapters
