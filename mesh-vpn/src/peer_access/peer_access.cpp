#include "mesh_vpn/peer_access.hpp"

#include <unordered_set>

#include "relay_lib/config/unicode_text.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::peer_access {

VpnResult<std::vector<std::string>> normalize_whitelist(const std::vector<std::string>& identities) {
  std::vector<std::string> normalized;
  normalized.reserve(identities.size());
  std::unordered_set<std::string_view> seen;  // views into `identities`
  for (const std::string& entry : identities) {
    const std::string_view trimmed = relay_lib::config::trim_white_space(entry);
    if (trimmed.empty()) continue;
    if (auto key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(trimmed); !key) {
      return std::unexpected(
          VpnError::config("invalid client identity: " + relay_lib::crypto::to_string(key.error())));
    }
    if (!seen.insert(trimmed).second) {
      return std::unexpected(VpnError::config("duplicate whitelist identity: " + std::string(trimmed)));
    }
    normalized.emplace_back(trimmed);
  }
  return normalized;
}

std::shared_ptr<const AccessController> access_controller(bool enforce, std::vector<std::string> identities) {
  relay_lib::config::AccessControlConfig settings;
  settings.ip_whitelist_enabled = false;
  settings.ip_blacklist_enabled = false;
  settings.pub_key_whitelist_enabled = enforce;
  settings.pub_key_blacklist_enabled = false;
  settings.pub_key_whitelist = std::move(identities);
  return std::make_shared<const AccessController>(AccessController::from_config(settings));
}

std::shared_ptr<const AccessController> client_access(std::string_view gateway_identity) {
  return access_controller(true, {std::string(gateway_identity)});
}

}  // namespace mesh_vpn::peer_access
