#pragma once
// Which peers a node deals with, by IP address and by identity key: an allow and a deny
// list for each kind, each with its own switch, and a fixed set of crawler and scanner
// addresses that is always part of the IP deny list. Immutable once built; users swap a
// new controller in whole.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "relay_lib/config/access_control_config.hpp"

namespace relay_lib::access_control {

// An IPv4 or IPv6 address compared as an address: an IPv4 address and its IPv4-mapped
// IPv6 form are different.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // Dotted-decimal IPv4 or textual IPv6, nothing else (no prefix, no port, no blanks).
  static std::optional<IpAddress> parse(std::string_view text);

  bool operator==(const IpAddress&) const = default;
};

struct IpAddressHash {
  std::size_t operator()(const IpAddress& address) const noexcept;
};

class AccessController {
 public:
  // Never fails: unparsable IP entries are skipped with a warning, key entries are taken
  // as they are (exact text, no trimming).
  static AccessController from_config(const config::AccessControlConfig& config);
  // Denies the built-in addresses and nothing else.
  static AccessController default_controller();

  bool ip_allowed(const IpAddress& address) const;
  bool pub_key_allowed(std::string_view key) const;

  const std::unordered_set<IpAddress, IpAddressHash>& ip_whitelist() const { return ip_whitelist_; }
  const std::unordered_set<IpAddress, IpAddressHash>& ip_blacklist() const { return ip_blacklist_; }
  const std::unordered_set<std::string>& pub_key_whitelist() const { return pub_key_whitelist_; }
  const std::unordered_set<std::string>& pub_key_blacklist() const { return pub_key_blacklist_; }
  bool ip_whitelist_enabled() const { return ip_whitelist_enabled_; }
  bool ip_blacklist_enabled() const { return ip_blacklist_enabled_; }
  bool pub_key_whitelist_enabled() const { return pub_key_whitelist_enabled_; }
  bool pub_key_blacklist_enabled() const { return pub_key_blacklist_enabled_; }

 private:
  AccessController() = default;

  std::unordered_set<IpAddress, IpAddressHash> ip_whitelist_;
  std::unordered_set<IpAddress, IpAddressHash> ip_blacklist_;
  std::unordered_set<std::string> pub_key_whitelist_;
  std::unordered_set<std::string> pub_key_blacklist_;
  bool ip_whitelist_enabled_ = false;
  bool ip_blacklist_enabled_ = false;
  bool pub_key_whitelist_enabled_ = false;
  bool pub_key_blacklist_enabled_ = false;
};

}  // namespace relay_lib::access_control
