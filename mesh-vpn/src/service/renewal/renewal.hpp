#pragma once
// The client's admission renewal: one of the client role's service workers. It keeps the
// Home authorization alive by sending the cycle's Renew request on schedule, recovers the
// mesh route (drops the peer session to the host and waits for a relay) when the host has not
// acknowledged for 20 s, starts a new cycle at every acknowledgement the inbound pump
// reports, and ends when the authorization expires. Sends and the topology refresh run as
// tasks of their own, at most one of each, so that the schedule and the acknowledgements are
// never held up by them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_error.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/watch.hpp"
#include "service/home/client_mesh.hpp"
#include "platform/runtime/wake_scope.hpp"
#include "service/renewal/request.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::renewal {

inline constexpr platform::Duration TOPOLOGY_REFRESH_LIMIT = std::chrono::seconds(8);

using WorkerOutcome = std::expected<VpnResult<void>, platform::runtime::JoinError>;

// Holds at most one running worker task, with the wait for its end that the renewal's poll
// loop watches.
class WorkerSlot {
 public:
  WorkerSlot() = default;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  bool empty() const { return !task_.has_value(); }
  void put(platform::runtime::JoinHandle<VpnResult<void>> task);
  // True once the worker has ended (then take()).
  bool poll() { return end_.poll(); }
  // The worker's outcome; the slot is empty afterwards.
  WorkerOutcome take();
  bool watch(platform::runtime::WakeScope& scope) { return end_.watch(scope); }
  void abandon_wait() { end_.abandon_wait(); }

 private:
  friend platform::runtime::Task<void> stop_task(WorkerSlot& slot);

  std::optional<platform::runtime::JoinHandle<VpnResult<void>>> task_;
  platform::runtime::GatedWait<WorkerOutcome> end_;
};

// Empties the slot, aborts its task and waits until it has ended; the outcome is discarded.
platform::runtime::Task<void> stop_task(WorkerSlot& slot);

// Sends the encoded request over a circuit to the host and records it in the admission
// evidence with its attempt kind.
platform::runtime::JoinHandle<VpnResult<void>> spawn_send(std::shared_ptr<home::ClientMesh> mesh,
                                                          std::string gateway,
                                                          std::vector<std::uint8_t> encoded,
                                                          std::uint8_t kind);
// Holds relay attachment again, tells the engine the underlay changed, and waits up to 8 s
// for a relay.
platform::runtime::JoinHandle<VpnResult<void>> spawn_topology_refresh(std::shared_ptr<home::ClientMesh> mesh);
// Shows the recovery, drops the peer session to the host and starts a topology refresh
// unless one runs.
void begin_recovery(const std::shared_ptr<home::ClientMesh>& mesh, std::string_view gateway,
                    telemetry::Telemetry& telemetry, platform::Duration since_cycle_start,
                    WorkerSlot& refresh);

// Runs until cancelled (success), the authorization expires (VpnError::ConnectionTimeout
// naming the host) or a failure ends it. `acknowledgements` advances once per acknowledged
// renewal.
platform::runtime::Task<VpnResult<void>> renew_client_admission(
    std::shared_ptr<home::ClientMesh> mesh, std::string gateway, RenewalRequest request,
    platform::runtime::watch::Receiver<std::uint64_t> acknowledgements,
    platform::runtime::CancellationToken cancellation, telemetry::Telemetry& telemetry);

}  // namespace mesh_vpn::service::renewal
