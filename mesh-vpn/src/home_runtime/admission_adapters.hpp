#pragma once
// The Home host runtime as the Home admission and the enrollment see it: the host gate that
// refuses admission while no run is attached or the host is not linked, the home network
// check against the inventory's current interfaces, and the admission's allowed-device list.

#include <memory>

#include "admission/home_admission/preparation.hpp"
#include "home_runtime/enrollment/enrollment.hpp"
#include "home_runtime/runtime.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"

namespace mesh_vpn::home_runtime {

class RuntimeHostGate final : public admission::home_admission::HomeHostGate {
 public:
  explicit RuntimeHostGate(std::shared_ptr<const HomeHostRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::optional<home::HomeAccessDenial> admission_denial() const override { return runtime_->admission_denial(); }

 private:
  std::shared_ptr<const HomeHostRuntime> runtime_;
};

// The policy revalidated against the inventory's candidates (cached until the change socket
// reports a change); a mismatch is the review error the preflight gives.
class InventoryNetworkCheck final : public admission::home_admission::HomeNetworkCheck {
 public:
  explicit InventoryNetworkCheck(home_setup::SharedHomeInventory& inventory) : inventory_(&inventory) {}
  platform::runtime::Task<VpnResult<void>> revalidate(const home::HostHomePolicy& policy) const override;

 private:
  home_setup::SharedHomeInventory* inventory_;
};

// The attached run's allowed-device list, for the enrollment.
class RuntimeAllowlist final : public enrollment::DeviceAllowlist {
 public:
  RuntimeAllowlist(std::shared_ptr<HomeHostRuntime> runtime, std::shared_ptr<GatewayAdmission> admission)
      : runtime_(std::move(runtime)), admission_(std::move(admission)) {}
  platform::runtime::Task<VpnResult<bool>> apply_whitelist(DeviceRegistration pending) override;
  platform::runtime::Task<VpnResult<void>> synchronize_whitelist() override;

 private:
  std::shared_ptr<HomeHostRuntime> runtime_;
  std::shared_ptr<GatewayAdmission> admission_;
};

// The enrollment's view of the runtime for one attached run.
enrollment::EnrollmentContext enrollment_context(std::shared_ptr<HomeHostRuntime> runtime,
                                                 std::shared_ptr<GatewayAdmission> admission);

}  // namespace mesh_vpn::home_runtime
