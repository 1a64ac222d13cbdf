#pragma once
// Home forwarder retirement: one task of the service's workers takes the Home leases that
// ended (expired, replaced, removed) out of the admission state, has the packet device drain
// each one's Home sends and stop its forwarder, and forgets it. It also drives lease expiry:
// it wakes at the next lease deadline and prunes then, with or without other activity.

#include <memory>

#include "admission/gateway_admission.hpp"
#include "platform/runtime/cancellation.hpp"
#include "service/home/admission.hpp"

namespace mesh_vpn::service::home {

// Runs until the token is cancelled (success) or a retirement fails (its error; that lease
// and those not yet handled stay retired). Cancellation is looked at first on every wake-up,
// but a retirement under way is finished first.
platform::runtime::Task<VpnResult<void>> retire_home_forwarders(
    std::shared_ptr<HomePacketDevice> device, std::shared_ptr<admission::GatewayAdmission> admission,
    platform::runtime::CancellationToken cancellation);

// Retires every current Home lease at once (the service is stopping) and wakes the lease
// watchers.
platform::runtime::Task<void> revoke_home_leases(admission::GatewayAdmission& admission);

// Has the device retire each retired Home lease's forwarder in turn and forgets the lease;
// the first failure ends the step (that lease and the rest stay retired).
platform::runtime::Task<VpnResult<void>> finish_home_retirements(HomePacketDevice& device,
                                                                 admission::GatewayAdmission& admission);

}  // namespace mesh_vpn::service::home
