// The stored-form and start-time checks of the configuration; the first failing rule decides.

#include <algorithm>

#include "mesh_vpn/config.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "platform/utf8.hpp"
#include "relay_lib/config/unicode_text.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::config {

namespace {

constexpr platform::net::IpNet GATEWAY_IPV4_NETWORK{platform::net::IpAddr::v4(10, 77, 0, 0), 24};
constexpr platform::net::IpNet GATEWAY_IPV6_NETWORK{
    platform::net::IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 0}), 64};
// Host numbers for clients run from 2 to 254, which keeps .0, .1 and .255 of the /24 out of client
// hands.
constexpr std::uint8_t TUNNEL_FIRST_HOST = 2;
constexpr std::uint8_t TUNNEL_LAST_HOST = 254;

VpnError config_rule(std::string text) { return VpnError::config(std::move(text)); }

bool unusable_dns_server(platform::net::IpAddr address) {
  if (address.is_v4()) {
    const std::uint32_t bits = address.v4_bits();
    return (bits >> 28) == 0xE || bits == 0 || bits == 0xFFFF'FFFFu || GATEWAY_IPV4_NETWORK.contains(address);
  }
  return address.value() == 0 || (address.value() >> 120) == 0xFF || GATEWAY_IPV6_NETWORK.contains(address);
}

// An empty list passes and means no overrides. Each entry is searched for only among the entries
// before it, so it never matches itself, and the size limit checked first keeps the repeated
// search short.
VpnResult<void> validate_dns_servers(const std::vector<platform::net::IpAddr>& servers) {
  if (servers.size() > DNS_SERVERS_MAX) return std::unexpected(config_rule("too many DNS server overrides"));
  for (auto at = servers.begin(); at != servers.end(); ++at) {
    if (unusable_dns_server(*at) || std::find(servers.begin(), at, *at) != at) {
      return std::unexpected(config_rule("invalid or duplicate DNS server override"));
    }
  }
  return {};
}

// The length is counted in bytes, which equals characters here because only ASCII passes. The
// ranges are spelled out instead of using the locale-dependent character functions, so the result
// is the same on every system.
bool valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() > INTERFACE_NAME_MAX_BYTES) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The one role that may hold a shared password. validate_stored and validate both branch on it, so
// a new optional role section has to be considered here too.
bool is_plain_gateway(const AppConfig& config) {
  return config.mode == VpnMode::Gateway && !config.home_client && !config.home_host && !config.vantorel;
}

// Registration is optional, so its absence passes. When present it needs gateway mode, a host
// identifier that is not nil and a valid display name.
VpnResult<void> validate_registration(const AppConfig& config) {
  if (!config.vantorel) return {};
  if (config.mode == VpnMode::Client) return std::unexpected(config_rule("Vantorel registration requires gateway mode"));
  if (platform::uuid::is_nil(config.vantorel->host_id)) {
    return std::unexpected(config_rule("Vantorel host identifier is invalid"));
  }
  return validate_display_name(config.vantorel->display_name);
}

// Ties the optional sections to the mode: a client may not carry home_host, and a gateway may not
// carry home_client. Later checks rely on this, for validate can then treat a gateway that is not
// plain as a Home or registered host.
VpnResult<void> validate_role(const AppConfig& config) {
  const bool mismatch = config.mode == VpnMode::Client ? config.home_host.has_value() : config.home_client.has_value();
  if (mismatch) return std::unexpected(config_rule("Home client and host configuration do not match the VPN role"));
  // A client returns from this branch, so whitelist entries are examined only in gateway mode.
  if (config.mode == VpnMode::Client) {
    if (!config.gateway_identity) return std::unexpected(config_rule("client gateway identity is required"));
    return validate_identity(*config.gateway_identity, "gateway identity");
  }
  if (config.home_host) {
    if (auto valid = home::policy::validate_host_policy(*config.home_host); !valid) return valid;
  }
  // Entries are checked even while whitelist_enabled is off, so switching the list on later cannot
  // bring in an unparsable key. Duplicates are found by comparing text, not decoded keys.
  for (auto at = config.whitelist.begin(); at != config.whitelist.end(); ++at) {
    if (auto valid = validate_identity(*at, "whitelist identity"); !valid) return valid;
    if (std::find(config.whitelist.begin(), at, *at) != at) {
      return std::unexpected(config_rule("duplicate whitelist identity: " + *at));
    }
  }
  return {};
}

}  // namespace

VpnResult<void> validate_routes(const std::vector<platform::net::IpNet>& routes) {
  std::vector<platform::net::IpNet> seen;
  seen.reserve(routes.size());
  for (const platform::net::IpNet& route : routes) {
    const platform::net::IpNet reduced = route.trunc();
    if (std::find(seen.begin(), seen.end(), reduced) != seen.end()) {
      return std::unexpected(config_rule("duplicate routes: " + platform::net::to_string(reduced)));
    }
    seen.push_back(reduced);
  }
  return {};
}

// The key is parsed only to learn whether it can be, then dropped. The label goes into the error
// text, so one function serves the gateway identity and the whitelist.
VpnResult<void> validate_identity(std::string_view text, std::string_view label) {
  auto key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(text);
  if (!key)
    return std::unexpected(
        config_rule("invalid " + std::string(label) + ": " + relay_lib::crypto::to_string(key.error())));
  return {};
}

// The limit counts Unicode characters, not bytes, so a name in a multi-byte script gets the same
// length as an ASCII one.
VpnResult<void> validate_display_name(std::string_view text) {
  const auto characters = relay_lib::config::count_scalar_values(text);
  bool valid = characters && *characters >= 1 && *characters <= REGISTRATION_NAME_MAX_CHARACTERS &&
               relay_lib::config::has_no_surrounding_white_space(text);
  // Walks the text one decoded character at a time and stops at the first bad one. A character
  // without a code point becomes 0 and fails the lower bound. Control characters below 0x20 and
  // from 0x7F to 0x9F are refused: U+0085 fails, U+00E9 passes.
  for (std::size_t at = 0; valid && at < text.size();) {
    const auto character = relay_lib::config::decode_character(text, at);
    const char32_t c = character.code_point.value_or(0);
    valid = c >= 0x20 && (c < 0x7F || c >= 0xA0);
    at += character.length;
  }
  if (!valid) return std::unexpected(config_rule("Vantorel display name is invalid"));
  return {};
}

// Rules a configuration must meet even at rest; save runs them before it encodes anything. What
// only a start needs, such as a password being present, belongs in validate.
VpnResult<void> AppConfig::validate_stored() const {
  if (auto valid = validate_dns_servers(dns_servers); !valid) return valid;
  // A management section is refused in both modes; the mode only picks the wording.
  if (management) {
    return std::unexpected(config_rule(mode == VpnMode::Gateway
                                           ? "Managed updates are available only for Linux system Vantorel hosts. "
                                             "Remove [management] from this configuration."
                                           : "management requires gateway mode"));
  }
  if (auto valid = validate_registration(*this); !valid) return valid;
  if (!valid_interface_name(interface_name)) {
    return std::unexpected(config_rule("interface name must be 1-15 ASCII letters, digits, '-' or '_'"));
  }
  if (mtu < MTU_MIN || mtu > MTU_MAX) {
    return std::unexpected(config_rule("MTU must be " + std::to_string(MTU_MIN) + "-" + std::to_string(MTU_MAX)));
  }
  if (auto valid = validate_routes(routes); !valid) return valid;
  // Either the flag or a leftover password is enough to refuse the configuration outside a plain
  // gateway.
  if ((password_required || !password.empty()) && !is_plain_gateway(*this)) {
    return std::unexpected(config_rule(
        "Shared VPN passwords were removed. Upgrade this host with the Vantorel installer or pair this device with "
        "its host again."));
  }
  if (host_forwarding == HostForwarding::Kernel && (mode != VpnMode::Gateway || !home_host)) {
    return std::unexpected(
        config_rule("Native TUN host forwarding applies only to a Vantorel host with a Home network."));
  }
  return validate_role(*this);
}

// Adds the start-time needs to the stored rules. A plain gateway needs a password, an
// allowed-device list or both; other gateways need the list; a client needs a home_client section.
VpnResult<void> AppConfig::validate() const {
  if (auto valid = validate_stored(); !valid) return valid;
  if (is_plain_gateway(*this)) {
    if (!password_required && !whitelist_enabled) {
      return std::unexpected(config_rule("A VPN gateway needs a password, an allowed-device list, or both."));
    }
    // Called for its checks alone. With password_required off it succeeds with no value, so a
    // gateway that relies on its list passes.
    if (auto password_text = gateway_password(); !password_text) return std::unexpected(password_text.error());
  } else if (mode == VpnMode::Gateway) {
    if (!whitelist_enabled) {
      return std::unexpected(config_rule(
          "Home access requires the allowed-device list. Add devices through pairing or administrator approval."));
    }
  } else if (!home_client) {
    return std::unexpected(config_rule(
        "This connection uses the retired classic VPN profile. Pair this device with your Vantorel host again."));
  }
  return validate_home_access_password();
}

// Success without a value means no password is asked for, even if one is stored. Otherwise the
// length must lie between the two limits, counted in bytes. The result is a view, not an owned
// string, so it must not outlive this configuration.
VpnResult<std::optional<std::string_view>> AppConfig::gateway_password() const {
  if (!password_required) return std::optional<std::string_view>{};
  const std::string_view text = password.expose();
  if (text.empty()) return std::unexpected(config_rule("gateway password is required for this start"));
  if (text.size() > GATEWAY_PASSWORD_MAX_BYTES) {
    return std::unexpected(config_rule("VPN password exceeds " + std::to_string(GATEWAY_PASSWORD_MAX_BYTES) + " bytes"));
  }
  if (text.size() < GATEWAY_PASSWORD_MIN_BYTES) {
    return std::unexpected(config_rule("gateway password must contain at least " +
                                       std::to_string(GATEWAY_PASSWORD_MIN_BYTES) + " UTF-8 bytes"));
  }
  return std::optional<std::string_view>(text);
}

// The password and the access kind must agree both ways. Without a home_client section
// wants_password is false, so a stray password is refused as well.
VpnResult<void> AppConfig::validate_home_access_password() const {
  const bool wants_password = home_client && home_client->access == home::HomeClientAccess::Password;
  if (wants_password && !home_access_password) {
    return std::unexpected(config_rule("Enter the access password for this home before connecting."));
  }
  if (!wants_password && home_access_password) {
    return std::unexpected(config_rule("Only homes added with an access password can connect with one."));
  }
  return {};
}

std::optional<std::pair<platform::net::IpAddr, platform::net::IpAddr>> client_tunnel(
    platform::net::IpAddr ipv4) {
  if (!GATEWAY_IPV4_NETWORK.contains(ipv4)) return std::nullopt;
  const std::uint8_t host = static_cast<std::uint8_t>(ipv4.v4_bits() & 0xFF);
  if (host < TUNNEL_FIRST_HOST || host > TUNNEL_LAST_HOST) return std::nullopt;
  return std::pair{ipv4, platform::net::IpAddr::from_value(platform::net::IpFamily::V6,
                                                           GATEWAY_IPV6_NETWORK.address().value() | host)};
}

}  // namespace mesh_vpn::config
