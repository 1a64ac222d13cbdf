#pragma once
// The stored form of the Home records: the tables `home_host` and `home_client` of the VPN
// configuration file. Reading checks only the form; the configuration's validation runs the
// policy checks.

#include <string>
#include <string_view>

#include "mesh_vpn/home/host_policy.hpp"
#include "platform/toml_text/reader.hpp"

namespace mesh_vpn::home {

platform::toml_text::ReadResult<HostHomePolicy> read_host_policy(const toml::node& node,
                                                                 const std::string& path);
platform::toml_text::ReadResult<HomeClientProfile> read_client_profile(const toml::node& node,
                                                                       const std::string& path);

// "[path]" with every key in field order, then "[path.selected_interface]".
std::string write_host_policy(const HostHomePolicy& policy, std::string_view path = "home_host");
// "[path]" with requested_mode, access and sharing_visibility (each of the last two only
// when not the default), then "[path.dns_preferences]".
std::string write_client_profile(const HomeClientProfile& profile, std::string_view path = "home_client");

}  // namespace mesh_vpn::home
