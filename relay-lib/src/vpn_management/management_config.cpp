#include "relay_lib/vpn_management/management_config.hpp"

#include <set>
#include <utility>

namespace relay_lib::vpn_management {

namespace {

std::unexpected<VpnManagementConfigError> invalid(std::string text) {
  return std::unexpected(VpnManagementConfigError::invalid(std::move(text)));
}

}  // namespace

std::string to_string(const VpnManagementConfigError& error) {
  if (error.kind == VpnManagementConfigError::Kind::InventoryUnavailable) {
    return "VPN host inventory is unavailable: " + error.io_error.message();
  }
  return "VPN management configuration is invalid: " + error.detail;
}

std::expected<ValidatedVpnHostManagementConfig, VpnManagementConfigError> VpnHostManagementConfig::validate() const {
  if (administrators.size() < MANAGEMENT_ADMINISTRATORS_MIN || administrators.size() > MANAGEMENT_ADMINISTRATORS_MAX) {
    return invalid("management administrators must be nonempty and within the configured limit");
  }
  auto host = HostIdentity::from_text(host_identity);
  if (!host) return invalid("management host_identity is not a valid Ed25519 identity");

  std::set<std::pair<Bytes32, Bytes32>> pairs;
  std::set<Bytes32> transports;
  std::vector<ValidatedVpnManagementAdministrator> validated;
  validated.reserve(administrators.size());
  for (const VpnManagementAdministrator& administrator : administrators) {
    auto signing = AdminSigningIdentity::from_text(administrator.signing_identity);
    if (!signing) return invalid("administrator signing identity is invalid");
    auto transport = TransportIdentity::from_text(administrator.transport_identity);
    if (!transport) return invalid("administrator transport identity is invalid");
    // A transport identity names one administrator, so a received record maps to exactly
    // one signing key.
    if (!pairs.emplace(signing->bytes(), transport->bytes()).second || !transports.insert(transport->bytes()).second) {
      return invalid("management administrator mappings must be unique and unambiguous");
    }
    validated.push_back({*signing, *transport});
  }
  return ValidatedVpnHostManagementConfig{std::move(validated), *host};
}

std::expected<ValidatedVpnHostManagementConfig, VpnManagementConfigError> VpnHostManagementConfig::validate_host_key(
    const crypto::PublicKeyBytes& host_key) const {
  auto validated = validate();
  if (!validated) return validated;
  if (validated->host_identity.bytes() != host_key) {
    return invalid("management host_identity does not match the loaded host key");
  }
  return validated;
}

}  // namespace relay_lib::vpn_management
