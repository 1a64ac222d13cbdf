#pragma once
// The shared state of one administration server run, and the narrow view of the VPN backend
// that the handlers use. Every handler, connection task and listener holds the state through
// a shared pointer; nothing outside the server does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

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

// The service states as the backend reports them.
enum class BackendState : std::uint8_t { Stopped = 0, Preparing = 1, Running = 2, Stopping = 3, Failed = 4 };

// What the administration needs of the VPN backend. The program wires the backend
// controller behind it; tests script it. Calls are quick and never wait: a start or a stop
// is begun here and followed through the state and the status notifier.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual BackendState state() const = 0;
  virtual std::expected<void, std::string> start() = 0;
  virtual void stop() = 0;
};

// Waits and limits of the loopback and LAN servers; tests shorten the waits.
struct ServerLimits {
  std::chrono::milliseconds first_request_deadline{10'000};  // from acceptance to a complete head
  std::chrono::milliseconds request_deadline{95'000};        // the handler stack of one request
  std::size_t head_limit = 8192;
};

struct AdministrationInputs {
  std::shared_ptr<Backend> backend;
  std::filesystem::path directory;
  configuration::Configuration settings;
  std::string identity;
  platform::runtime::Notify changes;
  std::uint16_t port = configuration::ADMINISTRATION_PORT;
  std::optional<claim::Claim> claim;
  ServerLimits limits;
};

class Administration {
 public:
  Administration(AdministrationInputs inputs, platform::Instant created);

  const std::shared_ptr<Backend> backend;
  Authentication authentication;
  // The status notifier: wakes every current waiter after a change.
  const platform::runtime::Notify changes;
  // The host-action lock: request handlers only try it, the task doing the action holds it.
  const platform::runtime::Semaphore host_action{1};
  const std::filesystem::path directory;
  const std::string identity;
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
