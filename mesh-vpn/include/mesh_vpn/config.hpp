#pragma once
// The VPN engine's configuration record and its TOML file: which role the engine plays, how a
// gateway forwards device traffic, the identity key file, the virtual interface, the
// networks carried through the tunnel, the allowed devices, the Home profile or policy and
// the host's registration. Every load and save runs the stored-form checks; the start-time
// checks add the rules that depend on the runtime-only passwords.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/access_password.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "platform/net/ip.hpp"
#include "platform/secret.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/vpn_management/management_config.hpp"

namespace mesh_vpn::config {

enum class VpnMode : std::uint8_t { Client, Gateway };
enum class HostAccessMode : std::uint8_t { LanOnly, Internet };
enum class HostForwarding : std::uint8_t { Userspace, Kernel };

// The words of the file and of the administration API.
std::string_view to_string(VpnMode mode);
std::string_view to_string(HostAccessMode mode);
std::string_view to_string(HostForwarding forwarding);

inline constexpr std::size_t DNS_SERVERS_MAX = 4;
inline constexpr std::size_t INTERFACE_NAME_MAX_BYTES = 15;
inline constexpr std::uint16_t MTU_MIN = 1280;
inline constexpr std::uint16_t MTU_MAX = 1500;
inline constexpr std::size_t REGISTRATION_NAME_MAX_CHARACTERS = 64;
inline constexpr std::size_t GATEWAY_PASSWORD_MIN_BYTES = 16;
inline constexpr std::size_t GATEWAY_PASSWORD_MAX_BYTES = 1024;
// The largest configuration file that is read.
inline constexpr std::size_t CONFIG_FILE_MAX_BYTES = std::size_t{1} << 20;

// The host's registration with the maker's service (table `vantorel`).
struct VantorelHostConfig {
  platform::uuid::Uuid host_id{};
  std::string display_name;
  friend bool operator==(const VantorelHostConfig&, const VantorelHostConfig&) = default;
};

struct AppConfig {
  std::optional<relay_lib::vpn_management::VpnHostManagementConfig> management;
  VpnMode mode = VpnMode::Client;
  std::optional<HostForwarding> host_forwarding;  // absent: user space
  std::vector<platform::net::IpAddr> dns_servers;
  HostAccessMode host_access = HostAccessMode::Internet;
  std::filesystem::path identity_path = "mesh-vpn.key";
  std::string interface_name = "korvanemesh";
  std::uint16_t mtu = 1500;
  std::optional<std::string> gateway_identity;
  std::vector<platform::net::IpNet> routes = {platform::net::IpNet(platform::net::IpAddr::v4(0), 0),
                                              platform::net::IpNet(platform::net::IpAddr::v6({}), 0)};
  bool whitelist_enabled = true;
  std::vector<std::string> whitelist;
  bool password_required = false;
  std::optional<home::HomeClientProfile> home_client;
  std::optional<home::HostHomePolicy> home_host;
  std::optional<VantorelHostConfig> vantorel;

  // Runtime-only secrets: never read from or written to the file; the caller fills them.
  platform::SecretString password;
  std::optional<home::HomeAccessPassword> home_access_password;

  // Reads (without following links, at most CONFIG_FILE_MAX_BYTES, only a file that no other
  // user than the effective one owns or can write), parses and checks the file.
  static VpnResult<AppConfig> load(const std::filesystem::path& path);
  // Checks the record, removes the legacy password file and replaces the file whole.
  VpnResult<void> save(const std::filesystem::path& path) const;

  // What every stored configuration satisfies.
  VpnResult<void> validate_stored() const;
  // The start-time check: validate_stored, then the role and password rules.
  VpnResult<void> validate() const;
  // No password (none required), the password text, or VpnError::Config.
  VpnResult<std::optional<std::string_view>> gateway_password() const;
  VpnResult<void> validate_home_access_password() const;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The file's text in the written layout: the top-level keys in field order, then the tables
// management, home_client, home_host and vantorel. The runtime-only passwords are never part
// of it.
VpnResult<std::string> encode(const AppConfig& config);
// Parses the text of a file (`path` only names it in messages), then applies the load rules
// and validate_stored.
VpnResult<AppConfig> decode(std::string_view text, const std::filesystem::path& path);
// The file's text with the runtime-only passwords shown as redacted, for logs and debugging.
std::string debug_string(const AppConfig& config);

VpnResult<void> validate_routes(const std::vector<platform::net::IpNet>& routes);
VpnResult<void> validate_identity(std::string_view text, std::string_view label);
VpnResult<void> validate_display_name(std::string_view text);

// The tunnel pair of a client address 10.77.0.N (N from 2 to 254): (10.77.0.N,
// fd3a:51c8:92b4::N); nothing for any other address.
std::optional<std::pair<platform::net::IpAddr, platform::net::IpAddr>> client_tunnel(
    platform::net::IpAddr ipv4);

}  // namespace mesh_vpn::config
