#pragma once
// The host program's narrow view of the administration server: what it prepares before the
// host takes its port, and the server that serves on that port.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/listener.hpp"
#include "host_error.hpp"
#include "mesh_vpn/config.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "web_admin/claim/claim.hpp"
#include "web_admin/configuration.hpp"

namespace mesh_vpn::controller {
class BackendController;
}

namespace vantorel_host::daemon {

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::uint16_t ADMINISTRATION_PORT = web_admin::configuration::ADMINISTRATION_PORT;

// The administration's starting state that session preparation builds: the saved settings,
// the first-run claim and the folder of "dns.toml". The program takes the port from it and
// hands it on whole.
struct PreparedAdministration {
  web_admin::configuration::Configuration settings = {};
  std::optional<web_admin::claim::Claim> claim = std::nullopt;
  std::filesystem::path configuration_directory = {};
  std::uint16_t port() const { return settings.port; }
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
  // Lays the saved "dns.toml" over the configuration; it changes only when the whole file
  // applies.
  virtual Result<void> apply_dns_settings(PreparedAdministration& prepared, mesh_vpn::config::AppConfig& config) = 0;
  // `configure-admin --no-password`: drops the password and allows local administration.
  virtual Result<void> allow_local_without_password(const std::filesystem::path& administration_directory) = 0;
};

// What one run of the server gets.
struct ServeContext {
  mesh_vpn::config::AppConfig config;
  std::filesystem::path administration_directory;
  std::unique_ptr<PreparedAdministration> prepared;
  Listener listener;
  std::shared_ptr<mesh_vpn::controller::BackendController> controller;
  platform::runtime::Notify wake;  // woken on every status change
  std::filesystem::path configuration_directory;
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

// The administration's files through the server's private storage, settings and claim.
std::unique_ptr<AdministrationStore> web_admin_store();
// The administration server on the prepared listener, with the backend controller behind
// its page.
std::unique_ptr<AdministrationServer> web_admin_server(ServeContext context);

}  // namespace vantorel_host::daemon
