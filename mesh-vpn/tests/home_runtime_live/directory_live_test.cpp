// The directory publisher between two live mesh pools on one test relay: a confirmed member,
// admitted by the host's Home admission over the mesh, receives its directory from the host
// through the publisher's pool link: sharing available, and no one else listed.

#include <gtest/gtest.h>

#include "../admission/admission_fixtures.hpp"
#include "../home/home_fixtures.hpp"
#include "../home_budget/budget_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "../service_adapters/live_mesh.hpp"
#include "../service_home/home_service_rig.hpp"
#include "device_registry/registry.hpp"
#include "home_runtime/pool_links.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/directory.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/adapters/forwarder_device.hpp"
#include "service/adapters/pool_adapters.hpp"
#include "service/home/client_admission.hpp"
#include "service/home/client_renewal.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using userspace_gateway::home_forwarder::HomeGatewayForwarders;

// Bounds the whole wait for the directory. With 10 seconds between renewals it leaves room for
// about nine of them.
constexpr platform::Duration DIRECTORY_LIVE_LIMIT = 90s;
// How long the member waits for its directory before it renews.
constexpr platform::Duration RENEWAL_SPACING = 10s;

// The host's Home admission over its pool: each Home request read from the control lane is
// processed with the forwarder registry as its packet device.
struct DirectoryLiveHost {
  std::shared_ptr<mesh::MeshPool> pool;
  std::shared_ptr<admission::GatewayAdmission> admission;
  rt::CancellationToken cancel;
  // Declared ahead of the forwarders, as is the token: members are initialized in declaration
  // order, and the forwarders' initializer uses both.
  userspace_gateway::home_budget::GatewayResourceBudget budget =
      userspace_gateway::home_budget::testing::service_budget(8 * userspace_gateway::home_budget::testing::GIB);
  std::shared_ptr<HomeGatewayForwarders> forwarders = std::make_shared<HomeGatewayForwarders>(1500, budget, cancel);

  // Handles requests one at a time until the control lane closes. It keeps using the payloads by
  // reference, so they must outlive the task that runs it.
  rt::Task<void> serve(mesh::IncomingPayloads& payloads) {
    service::adapters::PoolControlLane lane(payloads);
    for (;;) {
      auto receiving = lane.recv();
      std::optional<service::home::ControlPayload> received = co_await std::move(receiving);
      if (!received) co_return;
      auto decoded = control::home::decode_home_for_host(
          platform::ByteView(received->bytes.data(), received->bytes.size()));
      auto* request = decoded ? std::get_if<mesh_vpn::home::HomeConnectRequest>(&*decoded) : nullptr;
      // Anything that does not decode, decodes to another kind of message or carries no endpoint
      // is skipped without an answer, and the loop goes on to the next payload.
      if (request == nullptr || !received->endpoint) continue;
      // Built anew for each request, but around the same forwarders, admission and pool, so what
      // one request changes there is seen by the next.
      service::home::HomeAdmissionServices services{
          std::make_shared<service::adapters::ForwarderPacketDevice>(forwarders, admission), admission,
          std::make_shared<service::adapters::PoolHomeAdmissionMesh>(pool),
          std::make_shared<service::home::testing::PassingNetworkCheck>(), nullptr};
      // The outcome is dropped here; a refused request shows up on the member's side, where the
      // test asserts that it was admitted.
      auto running =
          service::home::process_home_admission(services, received->sender, std::move(*request), *received->endpoint);
      (void)co_await std::move(running);
    }
  }
};

// The host side is set up in full before the member asks to join: registry entry, allowed list,
// policy, the serving task and the publisher. The member is then admitted and waits on its
// directory lane, renewing whenever a wait runs out.
TEST(HomeDirectoryLive, AnAdmittedMemberReceivesItsDirectoryFromTheHost) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off");
  test_support::TemporaryFolder state("directory-live-");
  auto runtime = rt::Runtime::multi_thread({});
  // The lambda is a coroutine that captures by reference. Its closure lives until the end of this
  // full statement, which includes the whole of block_on, so the captures stay valid across each
  // suspension.
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto starting = mesh::testing::start_live_pools(service);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host_pool, host_payloads] = pools->host;
    auto& [member_pool, member_payloads] = pools->client;
    const std::string host_identity = host_pool->identity();
    const std::string member_identity = member_pool->identity();

    // The host: the member confirmed in its registry and on its allowed list.
    auto registry = device_registry::DeviceRegistry::load(state.path(), host_identity);
    CO_ASSERT_TRUE(registry.has_value(), to_string(registry.error()));
    const device_registry::DeviceRegistration registration{member_identity, "Kitchen laptop",
                                                           device_registry::Uuid{1}, device_registry::Uuid{2}, false};
    // The member is entered as pending first, then confirmed with the same pairing and request ids
    // it was registered with.
    CO_ASSERT_TRUE((*registry)->insert_pending(registration).has_value());
    CO_ASSERT_TRUE((*registry)->confirm(member_identity, registration.pairing_id,
                                        registration.confirmation_request_id)
                       .has_value());
    auto host = std::make_shared<DirectoryLiveHost>();
    host->pool = host_pool;
    // This one admission object is shared by the serving task, which admits the member, and the
    // publisher, which has to see that member's lease.
    host->admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config({member_identity}),
                                                            false, nullptr, admission::HomePasswordAccess::disabled(),
                                                            platform::system_clock());
    {
      // The write guard lives in its own block, so the policy is released before any request is
      // served.
      auto policy = co_await host->admission->home().host_policy.write();
      *policy = mesh_vpn::home::testing::host_policy();
    }
    // The host takes its lanes without naming a peer, while the member below binds its own to the
    // host's identity.
    auto host_lanes = host_payloads.take_sharing(std::nullopt);
    CO_ASSERT_TRUE(host_lanes.has_value());
    // The task borrows the host and its payloads, which live in this coroutine. It is therefore
    // aborted and awaited at the end, before they go out of scope.
    auto serving = rt::spawn(host->serve(host_payloads));
    // The sending half is kept for the rest of the test, so the publisher's receiver stays
    // connected. Its value of true is what the directory later reports as sharing available.
    auto file_sharing = rt::watch::channel<bool>(true).first;
    rt::CancellationToken publisher_stop;
    directory::DirectoryPublisher publisher{publisher_stop,
                                            *registry,
                                            file_sharing.subscribe(),
                                            host->admission,
                                            std::make_shared<PoolDirectoryMesh>(host_pool),
                                            std::move(host_lanes->first),
                                            std::move(host_lanes->second),
                                            telemetry::Telemetry::create(platform::system_clock())};
    // The publisher is moved into its task, so from here on it is reached through its stop token
    // and the task's result.
    auto publishing = rt::spawn(directory::DirectoryPublisher::run(std::move(publisher)));

    // The member: its directory lane bound to the host, then admitted with sharing advertised.
    auto member_lanes = member_payloads.take_sharing(host_identity);
    // The lane is taken before the admission, so it is already in place when the first directory
    // arrives.
    CO_ASSERT_TRUE(member_lanes.has_value());
    // Both directions are awaited, since the request travels one way and the answer the other.
    auto to_host = service::adapters::testing::until_routed(*member_pool, host_identity);
    const bool host_reached = co_await std::move(to_host);
    CO_ASSERT_TRUE(host_reached);
    auto to_member = service::adapters::testing::until_routed(*host_pool, member_identity);
    const bool member_reached = co_await std::move(to_member);
    CO_ASSERT_TRUE(member_reached);
    config::AppConfig member_config;
    member_config.mode = config::VpnMode::Client;
    member_config.gateway_identity = host_identity;
    member_config.home_client = mesh_vpn::home::HomeClientProfile{};
    auto member_telemetry = telemetry::Telemetry::create(platform::system_clock());
    service::adapters::PoolClientMesh member_mesh(member_pool);
    service::adapters::PoolControlLane member_control(member_payloads);
    // Revision 0 says that the member holds no directory yet.
    service::home::SharingAdvertisement advertisement{.directory_revision = 0,
                                                      .visibility = home::sharing::SharingVisibility::Visible};
    auto admitting = service::home::authenticate_home_client(advertisement, member_mesh, member_control,
                                                             member_config, service, *member_telemetry);
    auto admitted = co_await std::move(admitting);
    CO_ASSERT_TRUE(admitted.has_value(), to_string(admitted.error()));

    // The admission changed the host's leases, so the publisher's next round sends the
    // member its directory. That first send races the fresh peer session the host's answer
    // sets up and may fail closed; a member that has none yet gets it again by renewing with
    // revision 0, as the member's own renewals would.
    std::optional<::mesh_vpn::directory::Directory> directory;
    const platform::Instant end = rt::now() + DIRECTORY_LIVE_LIMIT;
    // The loop ends with a directory, at the deadline or on a closed lane. The last two leave the
    // directory empty, which the assertion after the loop catches.
    while (!directory && rt::now() < end) {
      // Three outcomes are possible: no result when the wait times out, a result without a payload
      // when the lane has closed, and a payload.
      auto arriving = rt::timeout(RENEWAL_SPACING, member_lanes->first.recv());
      auto arrived = co_await std::move(arriving);
      if (!arrived) {
        auto renewal = service::home::encode_home_renewal(admitted->handle, 0, false);
        CO_ASSERT_TRUE(renewal.has_value(), to_string(renewal.error()));
        // The result of the send is ignored, because a renewal that is lost is followed by another
        // after the next wait.
        auto renewing = member_mesh.send_routed(host_identity, std::move(*renewal));
        (void)co_await std::move(renewing);
        continue;
      }
      if (!arrived->has_value()) break;
      EXPECT_EQ((*arrived)->sender, host_identity);
      auto decoded = ::mesh_vpn::directory::decode_for_client(
          platform::ByteView((*arrived)->payload.data(), (*arrived)->payload.size()), member_identity, host_identity);
      CO_ASSERT_TRUE(decoded.has_value(), ::mesh_vpn::directory::to_string(decoded.error()));
      // A message of another kind leaves the directory empty, and the wait continues.
      if (auto* listed = std::get_if<::mesh_vpn::directory::Directory>(&*decoded)) directory = std::move(*listed);
    }
    CO_ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(directory->sharing, ::mesh_vpn::directory::SharingState::Available);
    // A published revision has to be above 0, the value a member without a directory sends.
    EXPECT_GT(directory->revision, 0u);
    // A member never finds itself listed; it is the only one here.
    EXPECT_TRUE(directory->members.empty());

    // The publisher is stopped and awaited while both pools still run, so its clean end does not
    // depend on how it takes a pool shutting down.
    publisher_stop.cancel();
    auto published = co_await std::move(publishing);
    // The outer result is the task's own end and the inner one is what the publisher returned;
    // both must be good.
    EXPECT_TRUE(published.has_value() && published->has_value());
    service.cancel();
    auto host_stopping = host_pool->shutdown();
    co_await std::move(host_stopping);
    auto member_stopping = member_pool->shutdown();
    co_await std::move(member_stopping);
    // Aborting makes the await below finish even if the task is still waiting for a payload. An
    // aborted end is expected, so its result is not checked.
    serving.abort();
    auto serve_end = co_await std::move(serving);
    (void)serve_end;
    // The forwarders go last, once the serving task that admits members into them has ended.
    auto forwarders_end = host->forwarders->shutdown();
    (void)co_await std::move(forwarders_end);
  }());
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
