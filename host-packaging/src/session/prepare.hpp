#pragma once
// Session preparation for `run`: everything before the tray and the worker start, on the
// main thread. The administration port is taken here, so a second host on the computer
// fails before it touches the backend.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/administration.hpp"
#include "daemon/host.hpp"
#include "host_error.hpp"
#include "mesh_vpn/config.hpp"
#include "platform/net/ip.hpp"

namespace vantorel_host::session {

struct Request {
  std::optional<std::string> home_interface;
  std::filesystem::path config_path;
  std::vector<platform::net::IpAddr> dns_servers;
  mesh_vpn::config::HostForwarding host_forwarding = mesh_vpn::config::HostForwarding::Userspace;
};

// The text of a port that another process holds.
std::string administration_port_owned(std::uint16_t port);

std::expected<daemon::Host, Error> prepare(const Request& request, daemon::AdministrationStore& store);

// Removes what writes of the host's private files left behind when an earlier run died before
// their rename: in the administration folder, and beside the configuration file. Only under
// the state lock, since a running host's writes in progress must stay.
void remove_stale_temporaries(const std::filesystem::path& config_path,
                              const std::filesystem::path& administration_directory);

// The configuration path made absolute; "cannot resolve the host configuration path" over
// the cause.
std::expected<std::filesystem::path, Error> absolute_config_path(const std::filesystem::path& path);

}  // namespace vantorel_host::session
