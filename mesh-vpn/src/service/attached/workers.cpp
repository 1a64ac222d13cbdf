/*
 * Turns the end of a worker set into one service result and empties the set in two passes, first
 * patiently, then by force. `wait_for_workers` must come first and the workers' token must be
 * cancelled before `stop_workers`, or workers that never see a stop request use up their wait and
 * are aborted.
 */
#include "service/attached/workers.hpp"

#include <string>

#include "platform/log.hpp"
#include "platform/runtime/time.hpp"
#include "service/worker_wait.hpp"

namespace mesh_vpn::service::attached {

namespace rt = platform::runtime;

rt::Task<VpnResult<void>> wait_for_workers(WorkerSet& workers, rt::CancellationToken service) {
  auto waiting = wait_for_worker(workers, service);
  auto ended = co_await std::move(waiting);
  switch (ended.end) {
    case WorkerWaitEnd::Cancelled: co_return VpnResult<void>();
    case WorkerWaitEnd::NoWorkers:
    case WorkerWaitEnd::NothingToWaitFor:
      co_return std::unexpected(VpnError::state(std::string(WORKERS_DISAPPEARED_TEXT)));
    case WorkerWaitEnd::WorkerEnded: break;
  }
  auto& worker = *ended.worker;
  if (!worker)
    co_return std::unexpected(
        VpnError::state(std::string(WORKER_FAILED_TEXT) + rt::to_string(worker.error())));
  // A worker that ended because the service is stopping ended as it should.
  if (service.is_cancelled()) co_return VpnResult<void>();
  // Workers are meant to run as long as the service, so even a successful return is an error here.
  if (*worker) co_return std::unexpected(VpnError::state(std::string(WORKER_STOPPED_TEXT)));
  co_return std::unexpected(std::move(worker->error()));
}

rt::Task<void> stop_workers(WorkerSet& workers) {
  for (;;) {
    if (workers.empty()) break;
    // The limit applies to each join, not to the whole loop: three workers ending 2 seconds apart
    // are all joined after 6 seconds. A timeout or an empty set leaves the loop.
    auto joining = rt::timeout(WORKER_STOP_WAIT, workers.join_next());
    auto joined = co_await std::move(joining);
    if (!joined || !*joined) break;
    if (!**joined) {
      VLOG_WARN(LOG_TARGET, "VPN worker shutdown failed", {"error", rt::to_string((**joined).error())});
    }
  }
  workers.abort_all();
  for (;;) {
    auto joining = workers.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    // A join error is expected after an abort, so only a panic is logged. This loop has no time
    // limit and ends when the set is empty.
    if (!*joined && joined->error().is_panic()) {
      VLOG_WARN(LOG_TARGET, "VPN worker abort failed", {"error", rt::to_string(joined->error())});
    }
  }
}

VpnResult<void> service_result(VpnResult<void> outcome, const VpnResult<void>& retirement,
                               const VpnResult<void>& forwarders) {
  if (!retirement) return std::unexpected(retirement.error());
  if (!forwarders) return std::unexpected(forwarders.error());
  return outcome;
}

}  // namespace mesh_vpn::service::attached
