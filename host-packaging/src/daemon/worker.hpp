#pragma once
// The host's worker: creates the backend controller, configures it for the Home host,
// registers the status notifier, and runs the administration server and the control loop
// on one current-thread runtime. The control loop turns tray actions and SIGINT/SIGTERM into
// backend and server operations and bounds every wait of the shut-down.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "daemon/administration.hpp"
#include "daemon/host.hpp"
#include "host_error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "tray/updates.hpp"

namespace mesh_vpn::controller {
class BackendController;
struct Seams;
}  // namespace mesh_vpn::controller

namespace vantorel_host::daemon {

inline constexpr std::chrono::seconds ADMINISTRATION_READY_DEADLINE{90};
inline constexpr std::chrono::seconds BACKEND_STOP_DEADLINE{10};

inline constexpr std::string_view READY_LINE = "Vantorel administration ready. Press Ctrl+C to stop.";
inline constexpr std::string_view STOPPED_LINE = "Vantorel host stopped cleanly.";

// What the worker is given beyond the host: the server, the backend's service, and the
// page opener of the tray's Open.
struct WorkerParts {
  AdministrationFactory administration;
  std::function<mesh_vpn::controller::Seams()> backend;
  std::function<std::expected<void, Error>(const std::filesystem::path& config_path)> open_page;
  // Detects the home network again before the backend starts and saves a changed Home
  // policy into the configuration; none leaves the saved one as it is.
  std::function<std::expected<void, Error>(PreparedAdministration& prepared, mesh_vpn::config::AppConfig& config)>
      refresh_home_network;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later, so the
// control loop alone receives them; call before any thread exists.
void hold_termination_signals();
// Completes on the first SIGINT or SIGTERM held by hold_termination_signals().
platform::runtime::Task<std::expected<void, Error>> interruption();

// The control future: ends on a signal, on the token's cancellation, on Quit or when the
// action channel closes; carries out Stop and Open and answers the tray after each.
platform::runtime::Task<std::expected<void, Error>> control(
    tray::UpdateProxy updates, std::filesystem::path config_path, platform::runtime::CancellationToken token,
    platform::runtime::mpsc::Receiver<tray::Action> actions,
    std::shared_ptr<mesh_vpn::controller::BackendController> controller,
    std::function<std::expected<void, Error>(const std::filesystem::path&)> open_page);

// Start-up, the main loop and the orderly shut-down.
std::expected<void, Error> run_controlled(Host host, std::shared_ptr<mesh_vpn::controller::BackendController> controller,
                                          platform::runtime::Task<std::expected<void, Error>> control_future,
                                          const WorkerParts& parts,
                                          platform::runtime::CurrentThreadOptions runtime_options = {});

// The worker thread's body.
std::expected<void, Error> personal_worker(Host host, std::filesystem::path config_path,
                                           platform::runtime::mpsc::Receiver<tray::Action> actions,
                                           platform::runtime::CancellationToken token, tray::UpdateProxy updates,
                                           const WorkerParts& parts);

}  // namespace vantorel_host::daemon
