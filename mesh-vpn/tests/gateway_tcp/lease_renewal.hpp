#pragma once
// The device's client side as the gateway tests and benchmark need it: a classic lease lasts
// 30 s, and a test slowed down by a loaded machine (or a benchmark run) outlives it, so its
// flows would end at the next admission re-check. The client renews it instead.

#include <chrono>
#include <memory>

#include "admission/gateway_admission.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::userspace_gateway::gateway_leases {

// Renews `lease` every 5 s until the token fires.
inline platform::runtime::Task<void> keep_lease(std::shared_ptr<admission::GatewayAdmission> admission,
                                                admission::ClientLeaseHandle lease,
                                                platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  for (;;) {
    auto pause = rt::sleep(std::chrono::seconds(5));
    auto slept = co_await rt::run_until_cancelled(cancellation, std::move(pause));
    if (!slept) co_return;
    auto renewing = admission->refresh_if_current(lease);
    (void)co_await std::move(renewing);
  }
}

}  // namespace mesh_vpn::userspace_gateway::gateway_leases
