#pragma once
// Host setup: turns whatever lies at the host configuration path into a gateway
// configuration the host can run with, and makes sure the host identity exists. `run`
// writes user-space forwarding and may go on without a home network; `init` keeps the
// stored forwarding mode and needs one.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_error.hpp"
#include "mesh_vpn/config.hpp"
#include "platform/net/ip.hpp"

namespace vantorel_host::setup {

// The display name of a detected home network.
inline constexpr std::string_view HOME_NETWORK_NAME = "Vantorel Home";
inline constexpr std::string_view IDENTITY_FILE_NAME = "vantorel-host.key";

struct Detection {
  std::optional<std::string> preferred_interface;
  std::vector<platform::net::IpAddr> dns_servers;
};

template <class T>
using Result = std::expected<T, Error>;

// For `run`: `config_path` is absolute.
Result<mesh_vpn::config::AppConfig> initialize(const std::filesystem::path& config_path,
                                               const std::vector<platform::net::IpAddr>& dns_servers,
                                               mesh_vpn::config::HostForwarding host_forwarding,
                                               bool continue_without_network, const Detection& detection);
// For `init`: an existing configuration keeps its forwarding mode, and a failed detection is
// an error. The path may be relative.
Result<mesh_vpn::config::AppConfig> initialize_keeping_forwarding(const std::filesystem::path& config_path,
                                                                  const std::vector<platform::net::IpAddr>& dns_servers,
                                                                  const std::optional<std::string>& home_interface);

// Succeeds when the path does not exist or is not a symbolic link; the refusal names the
// path as `name` and says to put the `kind` ("file", "folder") it points to in its place.
Result<void> reject_symlink(const std::filesystem::path& path, std::string_view name, std::string_view kind = "file");
// Reads a stored configuration, dropping the retired `password_required` key; not validated.
Result<mesh_vpn::config::AppConfig> load_for_upgrade(const std::filesystem::path& path);
Result<mesh_vpn::home::HostHomePolicy> detect_home_network(const Detection& detection);

}  // namespace vantorel_host::setup
