#pragma once
// The `access_control` section of the relay-network configuration: two allow and two deny
// lists, each with its switch. The access controller is built from it.

#include <string>
#include <vector>

namespace relay_lib::config {

struct AccessControlConfig {
  bool ip_whitelist_enabled = false;
  bool ip_blacklist_enabled = true;
  bool pub_key_whitelist_enabled = false;
  bool pub_key_blacklist_enabled = true;
  std::vector<std::string> ip_whitelist;
  std::vector<std::string> ip_blacklist;
  std::vector<std::string> pub_key_whitelist;
  std::vector<std::string> pub_key_blacklist;

  friend bool operator==(const AccessControlConfig&, const AccessControlConfig&) = default;
};

}  // namespace relay_lib::config
