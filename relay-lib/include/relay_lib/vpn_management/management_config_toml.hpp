#pragma once
// Reading and writing the `management` section of the VPN configuration file. Both tables
// refuse unknown keys; nothing has a default.

#include <string>
#include <string_view>

#include "relay_lib/config/toml_reader.hpp"
#include "relay_lib/vpn_management/management_config.hpp"

namespace relay_lib::vpn_management {

// Reads the table at `node` (found at `path`, normally "management").
config::ReadResult<VpnHostManagementConfig> read_management_config(const toml::node& node, const std::string& path);

// The section as TOML text under the table header `path`: host_identity first, then one
// [[path.administrators]] table per administrator with signing_identity before
// transport_identity.
std::string write_management_config(const VpnHostManagementConfig& config, std::string_view path = "management");

}  // namespace relay_lib::vpn_management
