// The forwarder registry as Home admission's packet device, on the virtual clock: for each
// resolver arrangement a request can get, the host's admission readies the lease's forwarder
// with the arrangement the lease was admitted with, answers, and retirement removes it; a
// lease the registry cannot run gets the registry's own refusal.

#include <gtest/gtest.h>

#include "../admission/admission_fixtures.hpp"
#include "../home_budget/budget_fixtures.hpp"
#include "../service_home/home_service_rig.hpp"
#include "service/adapters/forwarder_device.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::adapters {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using mesh_vpn::home::HomeConnectionMode;
using userspace_gateway::home_forwarder::HomeGatewayForwarders;

const platform::net::SocketAddr FALLBACK_RESOLVER{platform::net::IpAddr::v4(9, 9, 9, 9), 53};

// Joins a real forwarder registry and packet device to a gateway admission, with a fake mesh at
// the far side. Members are initialized in the order they are declared, and later ones take
// earlier ones: the journal goes to the mesh, the budget and the token to the registry, and the
// registry and the admission to the device. Reordering them would pass on members not yet built.
struct DeviceScene {
  // Shared with the mesh, so a test can read here what the admission made the mesh do.
  std::shared_ptr<home::testing::Journal> journal = std::make_shared<home::testing::Journal>();
  std::shared_ptr<home::testing::FakeHomeMesh> mesh = std::make_shared<home::testing::FakeHomeMesh>(journal);
  std::shared_ptr<admission::GatewayAdmission> admission = admission::GatewayAdmission::assemble(
      admission::fixtures::gateway_config({admission::fixtures::identity(1)}), false, nullptr,
      admission::HomePasswordAccess::disabled(), rt::clock());
  rt::CancellationToken cancel;
  userspace_gateway::home_budget::GatewayResourceBudget budget =
      userspace_gateway::home_budget::testing::service_budget(8 * userspace_gateway::home_budget::testing::GIB);
  std::shared_ptr<HomeGatewayForwarders> forwarders = std::make_shared<HomeGatewayForwarders>(1500, budget, cancel);
  std::shared_ptr<ForwarderPacketDevice> device = std::make_shared<ForwarderPacketDevice>(forwarders, admission);

  // Runs before the members are destroyed, and also when a failed assertion leaves the test early,
  // so the registry's token is cancelled on every path.
  ~DeviceScene() { cancel.cancel(); }

  // Runs one admission as identity(1), the identity the gateway's configuration lists. The
  // endpoint's expiry is counted from rt::now(), so it lies a day ahead on the virtual clock
  // whatever the real time is.
  rt::Task<VpnResult<void>> admit(mesh_vpn::home::HomeConnectRequest request) {
    home::HomeAdmissionServices services{device, admission, mesh,
                                         std::make_shared<home::testing::PassingNetworkCheck>(), nullptr};
    const auto endpoint = home_authorization::testing::endpoint(rt::now() + 24h, 0x31);
    auto running = home::process_home_admission(std::move(services), admission::fixtures::identity(1),
                                                std::move(request), endpoint);
    co_return co_await std::move(running);
  }
};

std::string result_text(const VpnResult<void>& result) { return result ? "ok" : to_string(result.error()); }

TEST(ForwarderPacketDeviceTest, EachArrangementGetsARunningForwarderUntilRetired) {
  struct Case {
    const char* name;
    HomeConnectionMode mode;
    bool strict_dns;
    bool udp_only_resolver;  // the preflight found the strict resolver without TCP
    // Compared with the index of the variant that holds the resolver kind, so these numbers follow
    // the order of its alternatives and must change with it.
    std::size_t dns_kind;    // StrictHome, CurrentNetwork, HostFallback
  };
  // The mode and strict_dns pick the kind: HomeOnly gives 0 with strict DNS and 1 without it, and
  // HomeInternet without it gives 2. The second case keeps kind 0 and changes only the transport.
  const Case cases[] = {
      {"strict home resolver", HomeConnectionMode::HomeOnly, true, false, 0},
      {"strict home resolver over UDP only", HomeConnectionMode::HomeOnly, true, true, 0},
      {"the current network's resolver", HomeConnectionMode::HomeOnly, false, false, 1},
      {"the host's fallback resolvers", HomeConnectionMode::HomeInternet, false, false, 2},
  };
  test_support::CapturedLog log("off");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      // A new scene for each case keeps one case's recorded transport, leases and journal lines
      // out of the next.
      DeviceScene scene;
      const auto policy = mesh_vpn::home::testing::host_policy();
      {
        // The block ends the write guard's life before the admission runs, which needs this same
        // state.
        auto written = co_await scene.admission->home().host_policy.write();
        *written = policy;
      }
      {
        // Installed for every case, so the kind a case gets comes from its request and not from
        // whether fallback resolvers exist.
        auto resolvers = co_await scene.admission->home().fallback_resolvers.write();
        *resolvers = std::make_shared<const std::vector<platform::net::SocketAddr>>(
            std::vector<platform::net::SocketAddr>{FALLBACK_RESOLVER});
      }
      if (c.udp_only_resolver) {
        // Recording the address of the policy's own strict resolver is what marks it as UDP only.
        // The first case leaves this unset and expects UdpAndTcp.
        auto recorded = co_await scene.admission->home().resolver_transport.write();
        *recorded = policy.strict_resolver;
      }
      auto request = home::testing::home_request(mesh_vpn::home::HomeAdmissionOperation::Initial, 0x21);
      request.mode = c.mode;
      request.strict_dns = c.strict_dns;
      auto admitting = scene.admit(request);
      const VpnResult<void> admitted = co_await std::move(admitting);
      EXPECT_EQ(result_text(admitted), "ok");
      // The comparison is exact: one invalidation, then one acceptance, and nothing else sent.
      EXPECT_EQ(scene.journal->lines(),
                (std::vector<std::string>{"invalidate", "home accepted Available"}));
      EXPECT_EQ(scene.forwarders->size(), 1u);
      auto looking = scene.admission->by_identity(admission::fixtures::identity(1));
      const admission::ClientLeaseHandle lease = co_await std::move(looking);
      CO_ASSERT_TRUE(lease != nullptr);

      // Asks the device for the forwarder lease it derives from the admitted one, to look at the
      // arrangement itself and not just at the forwarder count.
      auto building = scene.device->forwarder_lease(lease);
      auto built = co_await std::move(building);
      CO_ASSERT_TRUE(built.has_value(), to_string(built.error()));
      CO_ASSERT_TRUE(built->dns.has_value() && built->policy.has_value() && built->host_policy.has_value());
      EXPECT_EQ(built->dns->kind.index(), c.dns_kind);
      // Only the strict alternative carries a transport, so the other two kinds skip this check.
      if (const auto* strict = std::get_if<mesh_vpn::home::StrictHomeDns>(&built->dns->kind)) {
        EXPECT_EQ(strict->transport, c.udp_only_resolver ? mesh_vpn::home::HomeResolverTransport::UdpOnly
                                                         : mesh_vpn::home::HomeResolverTransport::UdpAndTcp);
      }
      EXPECT_TRUE(*built->policy == lease->authorization()->admission().policy);

      // Retiring must take the count from 1 back to 0, which shows the forwarder went with its
      // lease and not with the shutdown below.
      auto retiring = scene.device->retire_home(lease);
      const VpnResult<void> retired = co_await std::move(retiring);
      EXPECT_EQ(result_text(retired), "ok");
      EXPECT_EQ(scene.forwarders->size(), 0u);
      auto stopping = scene.forwarders->shutdown();
      (void)co_await std::move(stopping);
    });
  }
}

TEST(ForwarderPacketDeviceTest, ALeaseTheRegistryCannotRunGetsItsRefusal) {
  struct Case {
    const char* name;
    // Null for the classic case, which never reaches the call because that step is skipped for it.
    std::function<rt::Task<void>(admission::GatewayAdmission&)> change;  // after the admission
    bool classic = false;
    const char* text;
  };
  const Case cases[] = {
      {"a classic lease", nullptr, true, "service state error: Home lease has no authorization"},
      {"the host policy is gone",
       [](admission::GatewayAdmission& admission) -> rt::Task<void> {
         auto written = co_await admission.home().host_policy.write();
         written->reset();
       },
       false, "service state error: Home lease has no host DNS policy"},
      {"the host policy changed since the lease",
       [](admission::GatewayAdmission& admission) -> rt::Task<void> {
         // Only the generation is replaced. The lease keeps the policy it was admitted under, so
         // the two disagree although a host policy is still present, which sets this refusal apart
         // from the one before it.
         auto written = co_await admission.home().host_policy.write();
         (*written)->generation = *mesh_vpn::home::HomePolicyGeneration::create(4);
       },
       false, "security validation failed: Home lease forwarding context is inconsistent"},
  };
  test_support::CapturedLog log("off");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      DeviceScene scene;
      // The classic case uses this lease as it is; the other cases replace it with the one their
      // admission creates.
      admission::ClientLeaseHandle lease = admission::fixtures::classic_lease("classic", 9, 1, 0);
      if (!c.classic) {
        {
          auto written = co_await scene.admission->home().host_policy.write();
          *written = mesh_vpn::home::testing::host_policy();
        }
        auto request = home::testing::home_request(mesh_vpn::home::HomeAdmissionOperation::Initial, 0x21);
        request.strict_dns = true;
        auto admitting = scene.admit(request);
        const VpnResult<void> admitted = co_await std::move(admitting);
        CO_ASSERT_TRUE(admitted.has_value(), to_string(admitted.error()));
        auto looking = scene.admission->by_identity(admission::fixtures::identity(1));
        lease = co_await std::move(looking);
        CO_ASSERT_TRUE(lease != nullptr);
        // The admission already readied a forwarder, so it is retired first. Preparing then starts
        // from an empty registry, and a count of 0 at the end shows that the refused attempt left
        // nothing behind.
        auto retiring = scene.device->retire_home(lease);
        const VpnResult<void> retired = co_await std::move(retiring);
        CO_ASSERT_TRUE(retired.has_value());
        // The change comes after the admission, which needs the host policy intact, and before the
        // preparation that must notice it.
        auto changing = c.change(*scene.admission);
        co_await std::move(changing);
      }
      auto preparing = scene.device->prepare_home(lease);
      const VpnResult<void> prepared = co_await std::move(preparing);
      EXPECT_EQ(result_text(prepared), c.text);
      EXPECT_EQ(scene.forwarders->size(), 0u);
      auto stopping = scene.forwarders->shutdown();
      (void)co_await std::move(stopping);
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::service::adapters
