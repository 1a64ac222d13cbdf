// The service's packet device over a real gateway device: Home leases are retired through the
// gateway's forwarder registry (a lease without a forwarder still has its authorization
// drained), and without that registry, or without a gateway admission, the lease operations
// refuse with the registry's state error while the forwarder shutdown has nothing to do.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../admission/admission_fixtures.hpp"
#include "gateway_rig.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/attached/device.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::attached {
namespace attached_device_test {

namespace rt = platform::runtime;

// Home paths that are not the registry's.
class OtherPaths final : public userspace_gateway::HomeForwarderPaths {
 public:
  rt::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle,
                                 std::vector<std::uint8_t>) override {
    co_return VpnResult<void>();
  }
  rt::Task<VpnResult<Egress>> receive() override {
    auto never = rt::CancellationToken().cancelled();
    co_await std::move(never);
    co_return std::unexpected(VpnError::state("no egress"));
  }
};

std::string outcome_text(const VpnResult<void>& outcome) {
  return outcome ? "success" : to_string(outcome.error());
}

struct LeaseCase {
  const char* name;
  bool registry;   // the device's Home paths are the forwarder registry
  bool admission;  // the device knows the gateway admission
  std::string prepared, retired;
};

TEST(AttachedDevice, HomeLeasesAreRetiredThroughTheGatewaysForwarderRegistryAndRefusedWithoutIt) {
  const std::string unavailable =
      to_string(userspace_gateway::home_forwarder::HomeGatewayForwarders::forwarder_state_unavailable());
  const std::vector<LeaseCase> cases = {
      {"the gateway's registry", true, true, "", "success"},
      {"other Home paths", false, true, unavailable, unavailable},
      {"no gateway admission", true, false, unavailable, unavailable},
  };
  for (const auto& row : cases) {
    test_support::run_current_thread([&]() -> rt::Task<void> {
      auto admission =
          admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                admission::HomePasswordAccess::disabled(), rt::clock());
      testing::GatewayRig rig;
      auto started = rig.start(admission, row.registry ? nullptr : std::make_shared<OtherPaths>());
      CO_ASSERT_TRUE(started.has_value(), row.name);
      HomeClientDevice device(rig.device, row.admission ? admission : nullptr, std::nullopt);
      EXPECT_EQ(device.forwarders() != nullptr, row.registry) << row.name;

      auto lease = admission::fixtures::home_lease("device", admission->address_pool(), 1, 0);
      CO_ASSERT_TRUE(lease.has_value(), row.name);
      if (!row.prepared.empty()) {
        auto preparing = device.prepare_home(lease->entry);
        auto prepared = co_await std::move(preparing);
        EXPECT_EQ(outcome_text(prepared), row.prepared) << row.name;
      }
      auto retiring = device.retire_home(lease->entry);
      auto retired = co_await std::move(retiring);
      EXPECT_EQ(outcome_text(retired), row.retired) << row.name;
      EXPECT_EQ(lease->authorization.is_cancelled(), retired.has_value())
          << row.name << ": a retirement drains the lease's authorization";

      auto stopping = device.shutdown_forwarders();
      auto stopped = co_await std::move(stopping);
      EXPECT_TRUE(stopped.has_value()) << row.name;
    });
  }
}

}  // namespace attached_device_test
}  // namespace mesh_vpn::service::attached
