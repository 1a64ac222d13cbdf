/*
 * Takes ended Home leases through their last steps: the admission state reports them, the packet
 * device retires each one's forwarder, and only then does the admission state forget it.
 * retire_home_forwarders repeats this for each wake-up, while revoke_home_leases ends all current
 * leases at once and so gives that loop its work.
 */
#include "service/home/retirement.hpp"

#include <variant>

#include "platform/runtime/select.hpp"

namespace mesh_vpn::service::home {

platform::runtime::Task<VpnResult<void>> retire_home_forwarders(
    std::shared_ptr<HomePacketDevice> device, std::shared_ptr<admission::GatewayAdmission> admission,
    platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  for (;;) {
    auto cancelled = cancellation.cancelled();
    auto work = admission->wait_home_retirement();
    auto woken = co_await rt::select_in_order(std::move(cancelled), std::move(work));
    // Index 0 is the cancellation. The token is asked again because it may be cancelled after the
    // other wait has won.
    if (woken.index() == 0 || cancellation.is_cancelled()) co_return VpnResult<void>();
    auto finishing = finish_home_retirements(*device, *admission);
    auto finished = co_await std::move(finishing);
    if (!finished) co_return finished;
  }
}

platform::runtime::Task<void> revoke_home_leases(admission::GatewayAdmission& admission) {
  {
    auto maps = co_await admission.leases().write();
    maps->retire_all_home();
  }
  // Sent after the block has let go of the write access, so a woken watcher can read the maps.
  admission.notify_lease_change();
}

platform::runtime::Task<VpnResult<void>> finish_home_retirements(HomePacketDevice& device,
                                                                 admission::GatewayAdmission& admission) {
  std::vector<admission::ClientLeaseHandle> retired = co_await admission.retired_home_leases();
  for (admission::ClientLeaseHandle& lease : retired) {
    auto retiring = device.retire_home(lease);
    auto done = co_await std::move(retiring);
    if (!done) co_return std::unexpected(std::move(done.error()));
    // If the second of three leases fails in the device, the first is already forgotten and the
    // other two are not.
    co_await admission.finish_home_retirement(std::move(lease));
  }
  co_return VpnResult<void>();
}

}  // namespace mesh_vpn::service::home
