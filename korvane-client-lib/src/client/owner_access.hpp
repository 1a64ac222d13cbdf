#pragma once
// The public-key lists applied to the owner of a received packet or control block: an
// enabled allow list admits only its members (an enabled empty list admits nobody), then
// an enabled deny list refuses its members.

#include <string>
#include <string_view>

#include "relay_lib/access_control/access_controller.hpp"

namespace korvane_client_lib::client {

inline bool owner_admitted(const relay_lib::access_control::AccessController& access, std::string_view owner) {
  const std::string key(owner);
  if (access.pub_key_whitelist_enabled() && !access.pub_key_whitelist().contains(key)) return false;
  return !(access.pub_key_blacklist_enabled() && access.pub_key_blacklist().contains(key));
}

}  // namespace korvane_client_lib::client
