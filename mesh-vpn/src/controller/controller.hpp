#pragma once
// The backend controller: the host application's one handle on the VPN engine. It owns the
// backend runtime on which every task of the engine runs, the status state, the Home host
// runtime once the host is configured, the desktop sharing hub and the run lifecycle. It
// starts a run of the VPN service, stops it, records how each run ended in the status state,
// and starts the account-linking task.
//
// Locks: the lifecycle mutex before the Home slot mutex; the status state's locks are taken
// inside the lifecycle mutex, so the change notifier may run while it is held and must not
// call start, stop or is_active itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "home_runtime/runtime.hpp"
#include "host_pairing/control.hpp"
#include "mesh/host_reporting/reporter.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/sharing.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "sharing/hub.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::controller {

using home_runtime::HomeHostRuntime;
using home_runtime::HomePairingError;
using home_runtime::HostDevice;

// One gateway run as the service gets it, after the controller published "Loading relay
// configuration": the run ends when the token is cancelled or the service fails.
struct ServiceRun {
  config::AppConfig config;
  platform::runtime::CancellationToken token;
  std::shared_ptr<telemetry::Telemetry> status;
  std::shared_ptr<HomeHostRuntime> home;
};

// Where the parts that the controller starts but does not build come in.
struct Seams {
  // The VPN service of one gateway run.
  std::function<platform::runtime::Task<VpnResult<void>>(ServiceRun run)> service;
};

namespace sharing {
// The desktop sharing hub: visible, the user's downloads folder, its changes notify the
// status; the part files of earlier runs are swept on the runtime's blocking pool.
std::shared_ptr<::mesh_vpn::sharing::SharingHub> desktop_hub(platform::runtime::Handle runtime,
                                                             std::shared_ptr<telemetry::Telemetry> status);
}  // namespace sharing

// The run token and the account-linking token, shared with the service task.
struct Lifecycle {
  std::mutex lock;
  std::optional<platform::runtime::CancellationToken> run;
  std::optional<platform::runtime::CancellationToken> registration;
  std::optional<platform::runtime::Handle> runtime;  // emptied only by the controller's drop
};

// Records how a run ended: success gives 0 "Stopped"; a Windows forwarding cleanup failure is
// a failure even when cancelled; another error of a cancelled run is logged as a warning
// and gives 0 "Stopped"; otherwise the run failed (status 4 with the error's text).
void record_service_end(telemetry::Telemetry& status, bool cancelled, const VpnResult<void>& result);

class BackendController {
 public:
  // The controller on a new multi-thread runtime whose workers are named "mesh-vpn"; "cannot
  // create runtime: " and the system's text when it cannot be built.
  static VpnResult<std::unique_ptr<BackendController>> create(Seams seams);
  BackendController(const BackendController&) = delete;
  BackendController& operator=(const BackendController&) = delete;
  // Stops the run, cancels the account-linking task and shuts the runtime down, waiting at
  // most 5 s for its threads; a run that has not ended by then records no end.
  ~BackendController();

  VpnResult<void> configure_host(const std::filesystem::path& state_directory, const config::AppConfig& config);
  VpnResult<void> enable_vantorel_pairing(std::filesystem::path state_directory, config::AppConfig config);
  void set_event_notifier(telemetry::Telemetry::Notifier notifier);

  VpnResult<void> start(config::AppConfig config);
  void stop();
  bool is_active();

  telemetry::BackendSnapshot snapshot() const;
  std::optional<host_pairing::HostPairingSnapshot> pending_vantorel_pairing() const;
  platform::runtime::Task<config::VantorelHostConfig> wait_vantorel_account_linked() const;
  std::shared_ptr<HomeHostRuntime> home();
  const std::shared_ptr<::mesh_vpn::sharing::SharingHub>& sharing_hub() const { return sharing_; }

  // The administration's Home questions and actions, passed through to the runtime; the
  // Home slot is held only to copy the runtime out. Without a runtime the pairing actions
  // and the device list answer host_stopped, the views none.
  std::optional<pairing::RevisedSnapshot> home_pairing_snapshot();
  std::expected<void, HomePairingError> cancel_home_pairing(const pairing::PairInvitationId& invitation_id);
  std::expected<pairing::PairingSnapshot, HomePairingError> decide_home_pairing(
      const pairing::PairSessionId& pair_id, const pairing::OwnerDecision& decision);
  std::optional<home_runtime::HomePasswordAccessState> home_password_access();
  std::optional<bool> home_file_sharing();

  platform::runtime::Task<std::expected<std::vector<HostDevice>, HomePairingError>> devices();
  platform::runtime::Task<std::expected<home_runtime::HomePairingInvitation, HomePairingError>>
  create_home_pairing_invitation();
  // The pairing status once its revision differs from `seen`; none without a runtime.
  platform::runtime::Task<std::optional<pairing::RevisedSnapshot>> wait_home_pairing_change(std::uint64_t seen);
  platform::runtime::Task<std::expected<void, HomePairingError>> remove_device(std::string identity);
  // None without a runtime (nothing is changed then).
  platform::runtime::Task<std::optional<std::expected<void, home_runtime::password_access::HomePasswordAccessError>>>
  set_home_access_password(std::optional<home::HomeAccessPassword> password);
  platform::runtime::Task<std::optional<VpnResult<void>>> set_home_file_sharing(bool enabled);

  const std::shared_ptr<telemetry::Telemetry>& status() const { return status_; }

 private:
  BackendController(platform::runtime::Runtime runtime, Seams seams);

  std::optional<platform::runtime::Runtime> runtime_;
  Seams seams_;
  std::shared_ptr<Lifecycle> lifecycle_;
  std::shared_ptr<telemetry::Telemetry> status_;
  std::mutex home_lock_;
  std::shared_ptr<HomeHostRuntime> home_;
  std::shared_ptr<::mesh_vpn::sharing::SharingHub> sharing_;
};

}  // namespace mesh_vpn::controller
