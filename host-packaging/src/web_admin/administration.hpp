#pragma once
// The shared state of one administration server run, and the narrow view of the VPN backend
// that the handlers use. Every handler, connection task and listener holds the state through
// a shared pointer; nothing outside the server does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "web_admin/authentication.hpp"
#include "web_admin/claim/claim.hpp"
#include "web_admin/configuration.hpp"
#include "web_admin/network/runtime.hpp"
#include "web_admin/transport/budgets.hpp"

namespace vantorel_host::web_admin {

namespace devices {
class Devices;
}
namespace home_settings {
class HomeSettings;
}
namespace settings {
class HostSettings;
}
namespace home_network {
class HomeNetwork;
}
namespace account_linking {
class AccountLinking;
}

// The service states as the backend reports them.
enum class BackendState : std::uint8_t { Stopped = 0, Preparing = 1, Running = 2, Stopping = 3, Failed = 4 };

// The backend's published state and counters.
struct BackendSnapshot {
  BackendState state = BackendState::Stopped;
  std::string message;
  std::uint64_t state_revision = 0;
  std::uint64_t relays = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t file_transfer_frames_refused = 0;
};

// What the status shows of the confirmed host configuration and the Home host runtime, in
// the status document's own terms.
struct HostView {
  std::string host_name;
  std::optional<std::string> home_interface;
  std::vector<std::string> home_networks;  // CIDR text in the policy's order
  std::optional<std::string> home_resolver;
  std::vector<std::string> dns_servers;
  std::string host_access = "lan_only";
  std::string host_forwarding = "userspace";
  bool account_linked = false;
  nlohmann::ordered_json pending_account_pairing;  // null when none
  nlohmann::ordered_json home_pairing = nlohmann::ordered_json::object();
  std::optional<bool> password_access_configured;  // none without password-access state
  std::optional<bool> file_sharing_enabled;        // none without a Home host runtime
  nlohmann::ordered_json devices;                   // the registered devices; null without a runtime
};

// What the administration needs of the VPN backend. The program wires the backend
// controller and the host configuration behind it; tests script it. Calls are quick and
// never wait: a start or a stop is begun here and followed through the snapshot and the
// status notifier.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual BackendSnapshot snapshot() const = 0;
  // 500 when it cannot be read (no Home host runtime).
  virtual std::expected<HostView, unsigned> host_view() const = 0;
  // Begins a start with the current settings; a refusal's status (409 when already running
  // or stopping, or the codes of refreshing the settings first).
  virtual std::expected<void, unsigned> start() = 0;
  virtual void stop() = 0;
};

// Waits and limits of the loopback and LAN servers; tests shorten the waits.
struct ServerLimits {
  std::chrono::milliseconds first_request_deadline{10'000};  // from acceptance to a complete head
  std::chrono::milliseconds request_deadline{95'000};        // the handler stack of one request
  std::size_t head_limit = 8192;
};

struct AdministrationInputs {
  std::shared_ptr<Backend> backend = nullptr;
  // The device registry and pairing of the Home host runtime; none refuses as host stopped.
  std::shared_ptr<devices::Devices> devices = nullptr;
  // File sharing and the access password of the Home host runtime.
  std::shared_ptr<home_settings::HomeSettings> home_settings = nullptr;
  // The confirmed host configuration with its saved network settings.
  std::shared_ptr<settings::HostSettings> host_settings = nullptr;
  // Home network detection and the machine's interface changes.
  std::shared_ptr<home_network::HomeNetwork> home_network = nullptr;
  // Completed account links and their application to the confirmed configuration.
  std::shared_ptr<account_linking::AccountLinking> account_linking = nullptr;
  std::filesystem::path directory = {};
  configuration::Configuration settings = {};
  std::string identity = {};
  platform::runtime::Notify changes = {};
  std::uint16_t port = configuration::ADMINISTRATION_PORT;
  std::optional<claim::Claim> claim = std::nullopt;
  // The saved LAN administration choice, applied by the LAN actor once the server runs.
  network::Settings lan = {};
  ServerLimits limits = {};
  // False where another program holds [::1] at the port: the name "localhost" is refused.
  bool localhost = true;
};

// The last account-linking error, shown in the status until replaced.
class PairingError {
 public:
  std::optional<std::string> get() const {
    std::lock_guard guard(lock_);
    return text_;
  }
  void set(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> text_;
};

class Administration {
 public:
  Administration(AdministrationInputs inputs, platform::Instant created);

  const std::shared_ptr<Backend> backend;
  const std::shared_ptr<devices::Devices> devices;
  const std::shared_ptr<home_settings::HomeSettings> home_settings;
  const std::shared_ptr<settings::HostSettings> host_settings;
  const std::shared_ptr<home_network::HomeNetwork> home_network;
  const std::shared_ptr<account_linking::AccountLinking> account_linking;
  Authentication authentication;
  // The status notifier: wakes every current waiter after a change.
  const platform::runtime::Notify changes;
  // The host-action lock: request handlers only try it, the task doing the action holds it.
  const platform::runtime::Semaphore host_action{1};
  const std::filesystem::path directory;
  const std::string identity;
  PairingError pairing_error;
  network::Runtime network;
  const transport::ConnectionBudgets budgets;
  const platform::runtime::CancellationToken shutdown;
  // The first-run claim; a server without one refuses the setup endpoints.
  const std::optional<claim::Claim> claim;
  const ServerLimits limits;
};

// Waits until the backend is running (503 when it failed instead) or, for `running` false,
// stopped or failed. Callers bound the wait.
platform::runtime::Task<std::expected<void, unsigned>> await_backend(std::shared_ptr<Administration> administration,
                                                                     bool running);

}  // namespace vantorel_host::web_admin
