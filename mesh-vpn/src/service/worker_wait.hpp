#pragma once
// How the attached service runner waits on its workers: at every wake-up the service's
// cancellation is checked first, then the next worker of the set that ended, so a
// cancellation that comes together with a worker's end always wins, and the worker's outcome
// then stays in the set for the shutdown to collect.

#include <expected>
#include <optional>
#include <utility>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/wake_scope.hpp"

namespace mesh_vpn::service {

enum class WorkerWaitEnd {
  Cancelled,         // the service's cancellation fired
  WorkerEnded,       // a worker ended: its outcome
  NoWorkers,         // the worker set is empty
  NothingToWaitFor,  // both branches are disabled
};

template <class T>
struct WorkerWaitOutcome {
  WorkerWaitEnd end = WorkerWaitEnd::NothingToWaitFor;
  // Completed (with success or an error), or failed by an abnormal end or an abort.
  std::optional<std::expected<T, platform::runtime::JoinError>> worker;
};

// The branches the runner still waits on; one that fired or that it disabled is skipped.
struct WorkerWaitBranches {
  bool cancellation = true;
  bool workers = true;
};

namespace worker_wait_detail {

template <class T>
platform::runtime::Task<std::optional<std::expected<T, platform::runtime::JoinError>>> next_worker(
    platform::runtime::JoinSet<T>& workers) {
  auto next = workers.join_next();
  auto outcome = co_await next;
  co_return outcome;
}

}  // namespace worker_wait_detail

template <class T>
platform::runtime::Task<WorkerWaitOutcome<T>> wait_for_worker(platform::runtime::JoinSet<T>& workers,
                                                              platform::runtime::CancellationToken cancellation,
                                                              WorkerWaitBranches branches = {}) {
  using Outcome = WorkerWaitOutcome<T>;
  Outcome outcome;
  if (!branches.cancellation && !branches.workers) co_return outcome;
  platform::runtime::GatedWait<std::optional<std::expected<T, platform::runtime::JoinError>>> worker;
  if (branches.workers) worker.start(worker_wait_detail::next_worker(workers));
  platform::runtime::WakeScope events;
  auto cancelled = cancellation.cancelled();
  for (;;) {
    if (branches.cancellation && cancellation.is_cancelled()) {
      outcome.end = WorkerWaitEnd::Cancelled;
      co_return outcome;
    }
    if (worker.active() && worker.poll()) {
      auto ended = worker.take();
      outcome.end = ended ? WorkerWaitEnd::WorkerEnded : WorkerWaitEnd::NoWorkers;
      if (ended) outcome.worker = std::move(*ended);
      co_return outcome;
    }
    const bool cancel_ready = branches.cancellation && events.watch(cancelled);
    const bool worker_ready = worker.watch(events);
    if (!cancel_ready && !worker_ready) {
      auto woke = events.woken();
      co_await woke;
    }
    cancelled.abandon_wait();
    worker.abandon_wait();
  }
}

}  // namespace mesh_vpn::service
