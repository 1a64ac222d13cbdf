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

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host_pairing/control.hpp"
#include "mesh/host_reporting/reporter.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/sharing.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::controller {

// The Home host runtime as the controller keeps it: loaded once by configure_host, handed
// to every gateway run, and asked by the administration through home().
class HomeRuntime {
 public:
  virtual ~HomeRuntime() = default;
};

// What the controller does with the desktop sharing hub.
class DesktopSharing {
 public:
  virtual ~DesktopSharing() = default;
  virtual void set_visibility(home::sharing::SharingVisibility visibility) = 0;
  // At the end of every run.
  virtual void mark_disconnected() = 0;
};

// One gateway run as the service gets it, after the controller published "Loading relay
// configuration": the run ends when the token is cancelled or the service fails.
struct ServiceRun {
  config::AppConfig config;
  platform::runtime::CancellationToken token;
  std::shared_ptr<telemetry::Telemetry> status;
  std::shared_ptr<HomeRuntime> home;
};

// Where the parts that the controller starts but does not build come in.
struct Seams {
  // The VPN service of one gateway run.
  std::function<platform::runtime::Task<VpnResult<void>>(ServiceRun run)> service;
  // Loads the Home host runtime from the state directory for the host's identity text.
  std::function<VpnResult<std::shared_ptr<HomeRuntime>>(
      const std::filesystem::path& state_directory, const std::string& public_key,
      std::shared_ptr<telemetry::Telemetry> status, mesh::host_reporting::ReporterTransport transport)>
      load_home;
  // Makes the desktop sharing hub on the backend runtime; its changes notify the status.
  std::function<std::shared_ptr<DesktopSharing>(platform::runtime::Handle runtime,
                                                std::shared_ptr<telemetry::Telemetry> status)>
      sharing;
};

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
  std::shared_ptr<HomeRuntime> home();

  const std::shared_ptr<telemetry::Telemetry>& status() const { return status_; }

 private:
  BackendController(platform::runtime::Runtime runtime, Seams seams);

  std::optional<platform::runtime::Runtime> runtime_;
  Seams seams_;
  std::shared_ptr<Lifecycle> lifecycle_;
  std::shared_ptr<telemetry::Telemetry> status_;
  std::mutex home_lock_;
  std::shared_ptr<HomeRuntime> home_;
  std::shared_ptr<DesktopSharing> sharing_;
};

}  // namespace mesh_vpn::controller
