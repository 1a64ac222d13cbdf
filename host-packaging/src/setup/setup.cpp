#include "setup/setup.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "mesh_vpn/home_setup/detection.hpp"
#include "platform/log.hpp"
#include "platform/toml_text/reader.hpp"
#include "setup/identity_key.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::setup {

namespace setup_detail {

namespace fs = std::filesystem;
using mesh_vpn::config::AppConfig;
using mesh_vpn::config::HostForwarding;

constexpr std::string_view TARGET = "vantorel_host::setup";

Error system_error(std::error_code code) { return Error(code.message()); }
Error vpn_error(const mesh_vpn::VpnError& error) { return Error(mesh_vpn::to_string(error)); }

enum class Forwarding { Write, Keep };

Result<AppConfig> initialize_steps(const fs::path& config_path, const std::vector<platform::net::IpAddr>& dns_servers,
                                   Forwarding forwarding, HostForwarding requested, bool continue_without_network,
                                   const Detection& detection) {
  // A bare file name lives in the working directory.
  const fs::path directory = config_path.parent_path();
  const fs::path effective_directory = directory.empty() ? fs::path(".") : directory;
  if (auto checked = reject_symlink(effective_directory, "host configuration folder", "folder"); !checked) {
    return std::unexpected(checked.error());
  }
  // Made private only when made here: an existing folder may be a shared one, refused.
  if (auto made = web_admin::storage::prepare_configuration_directory(effective_directory); !made) {
    return std::unexpected(Error(made.error().message));
  }
  if (auto checked = reject_symlink(config_path, "host configuration"); !checked) return std::unexpected(checked.error());

  AppConfig config;
  std::error_code error;
  const auto status = fs::symlink_status(config_path, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(system_error(error));
  if (!fs::exists(status)) {
    config.mode = mesh_vpn::config::VpnMode::Gateway;
    config.identity_path = effective_directory / IDENTITY_FILE_NAME;
    if (directory.empty()) config.identity_path = fs::path(IDENTITY_FILE_NAME);
    config.host_forwarding = forwarding == Forwarding::Write ? requested : HostForwarding::Userspace;
  } else if (!fs::is_regular_file(status)) {
    return std::unexpected(Error("the host configuration " + config_path.string() +
                                 " is not a regular file; move it away, or start the host with a --config that names "
                                 "a file"));
  } else {
    auto loaded = load_for_upgrade(config_path);
    if (!loaded) return std::unexpected(loaded.error());
    config = std::move(*loaded);
    if (forwarding == Forwarding::Write) config.host_forwarding = requested;
  }
  if (config.mode != mesh_vpn::config::VpnMode::Gateway) {
    return std::unexpected(Error("existing configuration belongs to a VPN client"));
  }
  if (!dns_servers.empty()) config.dns_servers = dns_servers;
  if (!config.home_host) {
    auto detected = detect_home_network(detection);
    if (detected) {
      config.home_host = std::move(*detected);
    } else if (forwarding == Forwarding::Keep || !continue_without_network) {
      return std::unexpected(detected.error());
    } else {
      const std::string text = detected.error().to_string();
      VLOG_WARN(TARGET,
                "Vantorel found no home network yet; the host serves only its administration page and detects the "
                "network again when it next starts",
                {"error", text});
      config.host_forwarding = HostForwarding::Userspace;
    }
  }
  config.whitelist_enabled = true;
  config.whitelist.clear();
  if (auto valid = config.validate(); !valid) return std::unexpected(vpn_error(valid.error()));
  if (auto key = establish_identity(effective_directory, config); !key) return std::unexpected(key.error());
  if (auto saved = config.save(config_path); !saved) return std::unexpected(vpn_error(saved.error()));
  return config;
}

}  // namespace setup_detail

Result<void> reject_symlink(const std::filesystem::path& path, std::string_view name, std::string_view kind) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(setup_detail::system_error(std::error_code(errno, std::system_category())));
  }
  if (S_ISLNK(entry.st_mode)) {
    return std::unexpected(Error("the " + std::string(name) + " " + path.string() +
                                 " is a symbolic link, which Vantorel does not follow; put the " + std::string(kind) +
                                 " it points to in its place"));
  }
  return {};
}

Result<mesh_vpn::config::AppConfig> load_for_upgrade(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::ifstream file(path, std::ios::binary);
  std::ostringstream read;
  if (file) read << file.rdbuf();
  if (!file || file.bad()) {
    return std::unexpected(setup_detail::system_error(std::error_code(errno ? errno : EIO, std::system_category()))
                               .context("cannot read " + shown));
  }
  auto document = platform::toml_text::parse_document(read.str());
  if (!document) {
    return std::unexpected(Error(platform::toml_text::to_string(document.error())).context("cannot parse " + shown));
  }
  document->erase("password_required");
  std::ostringstream written;
  written << *document;
  auto config = mesh_vpn::config::decode(written.str(), path);
  if (!config) return std::unexpected(setup_detail::vpn_error(config.error()));
  config->whitelist_enabled = true;
  return std::move(*config);
}

Result<mesh_vpn::home::HostHomePolicy> detect_home_network(const Detection& detection) {
  std::optional<std::string_view> preferred;
  if (detection.preferred_interface) preferred = *detection.preferred_interface;
  auto policy = mesh_vpn::home_setup::detect_home_policy(HOME_NETWORK_NAME, preferred, detection.dns_servers, false);
  if (!policy) return std::unexpected(setup_detail::vpn_error(policy.error()));
  return std::move(*policy);
}

Result<mesh_vpn::config::AppConfig> initialize(const std::filesystem::path& config_path,
                                               const std::vector<platform::net::IpAddr>& dns_servers,
                                               mesh_vpn::config::HostForwarding host_forwarding,
                                               bool continue_without_network, const Detection& detection) {
  return setup_detail::initialize_steps(config_path, dns_servers, setup_detail::Forwarding::Write, host_forwarding,
                                        continue_without_network, detection);
}

Result<mesh_vpn::config::AppConfig> initialize_keeping_forwarding(
    const std::filesystem::path& config_path, const std::vector<platform::net::IpAddr>& dns_servers,
    const std::optional<std::string>& home_interface) {
  const Detection detection{home_interface, dns_servers};
  return setup_detail::initialize_steps(config_path, dns_servers, setup_detail::Forwarding::Keep,
                                        mesh_vpn::config::HostForwarding::Userspace, false, detection);
}

}  // namespace vantorel_host::setup
