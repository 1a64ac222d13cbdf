#pragma once
// How a running service waits on its worker set and stops it. The service runs until it is
// cancelled or any worker ends; stopping gives each worker its own bounded wait after the
// workers' token was cancelled, then aborts whatever still runs.

#include <chrono>
#include <string_view>

#include "home_runtime/runtime.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::service::attached {

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::service::attached";
inline constexpr std::string_view WORKERS_DISAPPEARED_TEXT = "VPN workers disappeared";
inline constexpr std::string_view WORKER_STOPPED_TEXT = "VPN worker stopped unexpectedly";
inline constexpr std::string_view WORKER_FAILED_TEXT = "VPN worker failed: ";
// How long stopping waits for each worker in turn before it aborts the rest.
inline constexpr platform::Duration WORKER_STOP_WAIT = std::chrono::seconds(3);

using WorkerSet = home_runtime::WorkerSet;

// The service's own outcome: success once `service` is cancelled (checked first, also after a
// worker ended), else why the worker set stopped running.
platform::runtime::Task<VpnResult<void>> wait_for_workers(WorkerSet& workers,
                                                          platform::runtime::CancellationToken service);

// Joins the workers (whose token the caller cancelled) one by one, each wait at most
// WORKER_STOP_WAIT, then aborts and joins the rest. Workers' own results are not looked at;
// a worker that cannot be joined is logged.
platform::runtime::Task<void> stop_workers(WorkerSet& workers);

// A failed Home lease retirement wins over a failed forwarder shutdown, which wins over the
// service's outcome.
VpnResult<void> service_result(VpnResult<void> outcome, const VpnResult<void>& retirement,
                               const VpnResult<void>& forwarders);

}  // namespace mesh_vpn::service::attached
