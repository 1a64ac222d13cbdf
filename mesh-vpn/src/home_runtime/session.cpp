// One attached run of the Home host runtime: the enrollment and registry-watch tasks it
// starts, and the runtime as the Home admission's and the enrollment's interfaces see it.

#include <utility>

#include "home_runtime/admission_adapters.hpp"
#include "home_runtime/preflight/network.hpp"
#include "home_runtime/runtime.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace mesh_vpn::home_runtime {

namespace rt = platform::runtime;

// Checks the policy against interfaces read at the time of the call, not against an earlier
// reading. A failed reading and a failed check both go through review, so the caller gets one kind
// of error for either.
rt::Task<VpnResult<void>> InventoryNetworkCheck::revalidate(const home::HostHomePolicy& policy) const {
  auto reading = home_setup::current_home_interfaces(*inventory_);
  auto candidates = co_await std::move(reading);
  if (!candidates) co_return std::unexpected(preflight::network::review(candidates.error()));
  auto valid = home_setup::revalidate_home_policy(policy, **candidates);
  if (!valid) co_return std::unexpected(preflight::network::review(valid.error()));
  co_return VpnResult<void>();
}

// Passes the false result on, so the caller can tell a registration that is gone or replaced from
// a failed installation. No lock is taken here; the enrollment is expected to hold the registry
// lock already.
rt::Task<VpnResult<bool>> RuntimeAllowlist::apply_whitelist(DeviceRegistration pending) {
  auto applying = runtime_->apply_whitelist(admission_, std::move(pending));
  co_return co_await std::move(applying);
}

rt::Task<VpnResult<void>> RuntimeAllowlist::synchronize_whitelist() {
  auto synchronizing = runtime_->synchronize_whitelist(admission_);
  auto synchronized = co_await std::move(synchronizing);
  // The bool can be dropped: without a pending device apply_whitelist returns either true or an
  // error.
  if (!synchronized) co_return std::unexpected(std::move(synchronized.error()));
  co_return VpnResult<void>();
}

enrollment::EnrollmentContext enrollment_context(std::shared_ptr<HomeHostRuntime> runtime,
                                                 std::shared_ptr<GatewayAdmission> admission) {
  // The runtime is copied here, not moved, because the precheck and the accessors below still use
  // it.
  auto allowlist = std::make_shared<RuntimeAllowlist>(runtime, std::move(admission));
  // A device is enrolled only while a run is attached and the host is linked.
  auto precheck = [runtime]() -> std::optional<pairing::EnrollmentFailure> {
    // Asked on each call, so a detach or a lost link after the enrollment started is noticed. The
    // other denial, PolicyPending, means that no run is attached and becomes
    // RegistrationUnavailable.
    const std::optional<home::HomeAccessDenial> denial = runtime->admission_denial();
    if (!denial) return std::nullopt;
    return *denial == home::HomeAccessDenial::HostNotLinked ? pairing::EnrollmentFailure::AccountNotLinked
                                                            : pairing::EnrollmentFailure::RegistrationUnavailable;
  };
  auto notify = [status = runtime->status()] { status->notify_now(); };
  return enrollment::EnrollmentContext{runtime->pairing(),      runtime->registry(), runtime->reporting(),
                                       std::move(allowlist),    runtime->registry_lock(), std::move(precheck),
                                       std::move(notify)};
}

namespace session_detail {

// Gives the enrollment the result type the worker set expects, with success whenever it returns.
// The parameters are taken by value because the task outlives the spawn call that created it.
rt::Task<VpnResult<void>> run_enrollment(enrollment::EnrollmentContext context, pairing::CommitReceiver commits,
                                         rt::CancellationToken token) {
  auto running = enrollment::run(std::move(context), std::move(commits), std::move(token));
  co_await std::move(running);
  co_return VpnResult<void>();
}

}  // namespace session_detail

void HomeHostSession::spawn(WorkerSet& workers, const rt::CancellationToken& token) && {
  // This task must be created first: it copies the two pointers, and the next line moves them out.
  // In the other order the enrollment context would be built from null pointers.
  workers.spawn(session_detail::run_enrollment(enrollment_context(runtime_, admission_), std::move(commits_), token));
  workers.spawn(watch_registry(std::move(runtime_), std::move(admission_), token));
}

rt::Task<VpnResult<void>> watch_registry(std::shared_ptr<HomeHostRuntime> runtime,
                                         std::shared_ptr<GatewayAdmission> admission, rt::CancellationToken token) {
  auto revisions = runtime->registry()->subscribe();
  // Marked before the first synchronization, so a registry change that arrives during it still
  // counts as unseen and wakes the loop. Marking afterwards would lose that change.
  revisions.mark_unchanged();
  {
    auto synchronizing = runtime->synchronize_whitelist(admission);
    auto synchronized = co_await std::move(synchronizing);
    if (!synchronized) co_return std::unexpected(std::move(synchronized.error()));
  }
  for (;;) {
    auto cancelled = token.cancelled();
    auto registry_changed = revisions.changed();
    auto pairing_changed = runtime->pairing()->changed();
    // The index of the result follows the argument order: 0 for cancellation, 1 for the registry,
    // 2 for pairing. All three waits are made anew on each turn.
    auto waiting = rt::select(std::move(cancelled), std::move(registry_changed), std::move(pairing_changed));
    auto woke = co_await std::move(waiting);
    if (woke.index() == 0) co_return VpnResult<void>();
    // A pairing change by itself does not alter the confirmed devices, so the status is notified
    // and the list is left alone.
    if (woke.index() == 2) {
      runtime->status()->notify_now();
      continue;
    }
    if (!std::get<1>(woke)) co_return std::unexpected(VpnError::state(std::string(REGISTRY_CHANNEL_CLOSED_TEXT)));
    // Marked before the rebuild for the same reason as above. Several changes seen at once need
    // just one rebuild, since the list is always built whole.
    revisions.mark_unchanged();
    auto synchronizing = runtime->synchronize_whitelist(admission);
    auto synchronized = co_await std::move(synchronizing);
    if (!synchronized) co_return std::unexpected(std::move(synchronized.error()));
    runtime->status()->notify_now();
  }
}

}  // namespace mesh_vpn::home_runtime
