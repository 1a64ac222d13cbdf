#include "session/prepare.hpp"

#include <system_error>

#include "host_pairing/files.hpp"
#include "mesh_vpn/secret_store.hpp"
#include "platform/log.hpp"
#include "setup/setup.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::session {

std::string administration_port_owned(std::uint16_t port) {
  return "another program already uses the Vantorel administration port 127.0.0.1:" + std::to_string(port) +
         ". Only one Vantorel host can run on a computer: quit Vantorel in the other account on this computer, or "
         "uninstall the other Vantorel installation, then start this host again";
}

std::expected<std::filesystem::path, Error> absolute_config_path(const std::filesystem::path& path) {
  if (path.empty()) {
    return std::unexpected(Error("cannot make an empty path absolute").context("cannot resolve the host configuration path"));
  }
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return std::unexpected(Error(error.message()).context("cannot resolve the host configuration path"));
  return absolute;
}

void remove_stale_temporaries(const std::filesystem::path& config_path,
                              const std::filesystem::path& administration_directory) {
  // The administration folder holds only the host's private files; the configuration folder
  // may be one of the owner's own, where only the names of the host's own writes are taken.
  mesh_vpn::secret_store::remove_stale_temporaries_in(administration_directory);
  web_admin::storage::remove_stale_temporaries(administration_directory);
  mesh_vpn::secret_store::remove_stale_temporaries(config_path);
  web_admin::storage::remove_stale_temporaries(config_path.parent_path());
}

std::expected<daemon::Host, Error> prepare(const Request& request, daemon::AdministrationStore& store) {
  auto config_path = absolute_config_path(request.config_path);
  if (!config_path) return std::unexpected(config_path.error());
  if (!config_path->has_parent_path()) return std::unexpected(Error("host configuration directory missing"));
  const std::filesystem::path config_directory = config_path->parent_path();

  auto administration_directory = store.establish(config_directory);
  if (!administration_directory) return std::unexpected(administration_directory.error());
  // Held before any file in the folders changes, so a second start neither writes there nor
  // takes a temporary that the running host is still writing.
  auto state_lock = daemon::StateLock::acquire(*administration_directory);
  if (!state_lock) return std::unexpected(state_lock.error());
  remove_stale_temporaries(*config_path, *administration_directory);
  auto prepared = store.prepare(*administration_directory, config_directory);
  if (!prepared) return std::unexpected(prepared.error());

  const std::uint16_t port = (*prepared)->port();
  auto listener = daemon::Listener::bind_loopback(port);
  if (!listener) {
    if (listener.error() == std::errc::address_in_use) return std::unexpected(Error(administration_port_owned(port)));
    return std::unexpected(
        Error(listener.error().message()).context("browser administration port is already in use or unavailable"));
  }
  if (const auto& refusal = listener->localhost_refusal()) {
    VLOG_WARN("vantorel_host::session", "Vantorel refuses the name localhost for its administration page",
              {"reason", *refusal});
  }

  const setup::Detection detection{request.home_interface, request.dns_servers};
  auto config = setup::initialize(*config_path, request.dns_servers, request.host_forwarding, true, detection);
  if (!config) return std::unexpected(config.error());
  if (auto bound = mesh_vpn::host_pairing::account::load(*administration_directory, *config); !bound) {
    return std::unexpected(Error(mesh_vpn::to_string(bound.error())));
  }
  if (auto applied = store.apply_dns_settings(**prepared, *config); !applied) return std::unexpected(applied.error());
  if (auto valid = config->validate(); !valid) return std::unexpected(Error(mesh_vpn::to_string(valid.error())));
  return daemon::Host{std::move(*config), std::move(*administration_directory), std::move(*prepared),
                      std::move(*listener), config_directory, std::move(*state_lock)};
}

}  // namespace vantorel_host::session
