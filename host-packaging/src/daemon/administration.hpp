#pragma once
// The host program's narrow view of the administration server: what it prepares before the
// host takes its port, and the server that serves on that port. The server library supplies
// both; until it does, the local stand-ins below keep the port and the private folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "daemon/listener.hpp"
#include "host_error.hpp"
#include "mesh_vpn/config.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::controller {
class BackendController;
}

namespace vantorel_host::daemon {

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::uint16_t ADMINISTRATION_PORT = 58443;
inline constexpr std::string_view ADMINISTRATION_FOLDER = "administration";

// The administration's starting state that session preparation builds (settings, first-run
// claim, DNS store); the program only needs the port from it and hands it on whole.
class PreparedAdministration {
 public:
  virtual ~PreparedAdministration() = default;
  virtual std::uint16_t port() const = 0;
};

// The administration's files, as session preparation and `configure-admin` use them.
class AdministrationStore {
 public:
  virtual ~AdministrationStore() = default;
  // Creates and protects the configuration folder and its private "administration" folder;
  // returns the latter.
  virtual Result<std::filesystem::path> establish(const std::filesystem::path& config_directory) = 0;
  // Reads the administration settings and establishes the first-run claim.
  virtual Result<std::unique_ptr<PreparedAdministration>> prepare(
      const std::filesystem::path& administration_directory, const std::filesystem::path& config_directory) = 0;
  // Applies the saved DNS settings of the configuration folder to the configuration.
  virtual Result<void> apply_dns_settings(PreparedAdministration& prepared, mesh_vpn::config::AppConfig& config) = 0;
  // `configure-admin --no-password`: drops the password and allows local administration.
  virtual Result<void> allow_local_without_password(const std::filesystem::path& administration_directory) = 0;
};

// What one run of the server gets.
struct ServeContext {
  mesh_vpn::config::AppConfig config;
  std::unique_ptr<PreparedAdministration> prepared;
  Listener listener;
  std::shared_ptr<mesh_vpn::controller::BackendController> controller;
  platform::runtime::Notify wake;  // woken on every status change
};

class AdministrationServer {
 public:
  virtual ~AdministrationServer() = default;
  // Serves until stop(); calls `ready` once it accepts. Ends with success after a stop, or
  // with the error that ended it.
  virtual platform::runtime::Task<Result<void>> serve(std::function<void()> ready) = 0;
  // Stops at once: no more accepting, open connections dropped; serve() ends after its
  // other listeners' own deadlines.
  virtual void stop() = 0;
};

using AdministrationFactory = std::function<std::unique_ptr<AdministrationServer>(ServeContext context)>;

// Stand-ins until the server library is wired: a private folder and the fixed port; a
// server that holds the port, accepts and closes.
std::unique_ptr<AdministrationStore> local_store();
std::unique_ptr<AdministrationServer> holding_server(ServeContext context);

}  // namespace vantorel_host::daemon
