#pragma once
// Which peers a node deals with, by IP address and by identity key: an allow and a deny
// list for each kind, each with its own switch, and a fixed set of crawler and scanner
// addresses that is always part of the IP deny list. Immutable once built; users swap a
// new controller in whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/net/ip.hpp"
#include "relay_lib/config/access_control_config.hpp"

namespace relay_lib::access_control {

class AccessController {
 public:
  // Never fails: unparsable IP entries are skipped with a warning, key entries are taken
  // as they are (exact text, no trimming).
  static AccessController from_config(const config::AccessControlConfig& config);
  // Denies the built-in addresses and nothing else.
  static AccessController default_controller();

  // An IPv4 address and its IPv4-mapped IPv6 form are different entries.
  bool ip_allowed(const platform::net::IpAddr& address) const;
  bool pub_key_allowed(std::string_view key) const;

  const std::unordered_set<platform::net::IpAddr>& ip_whitelist() const { return ip_whitelist_; }
  const std::unordered_set<platform::net::IpAddr>& ip_blacklist() const { return ip_blacklist_; }
  const std::unordered_set<std::string>& pub_key_whitelist() const { return pub_key_whitelist_; }
  const std::unordered_set<std::string>& pub_key_blacklist() const { return pub_key_blacklist_; }
  bool ip_whitelist_enabled() const { return ip_whitelist_enabled_; }
  bool ip_blacklist_enabled() const { return ip_blacklist_enabled_; }
  bool pub_key_whitelist_enabled() const { return pub_key_whitelist_enabled_; }
  bool pub_key_blacklist_enabled() const { return pub_key_blacklist_enabled_; }

 private:
  AccessController() = default;

  std::unordered_set<platform::net::IpAddr> ip_whitelist_;
  std::unordered_set<platform::net::IpAddr> ip_blacklist_;
  std::unordered_set<std::string> pub_key_whitelist_;
  std::unordered_set<std::string> pub_key_blacklist_;
  bool ip_whitelist_enabled_ = false;
  bool ip_blacklist_enabled_ = false;
  bool pub_key_whitelist_enabled_ = false;
  bool pub_key_blacklist_enabled_ = false;
};

}  // namespace relay_lib::access_control
