#pragma once
// The `management` section of the VPN configuration: which administrators may manage this
// host (their manifest-signing key and their mesh identity), and its validation against the
// host's own identity key.

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/vpn_management/identity.hpp"

namespace relay_lib::vpn_management {

inline constexpr std::size_t MANAGEMENT_ADMINISTRATORS_MIN = 1;
inline constexpr std::size_t MANAGEMENT_ADMINISTRATORS_MAX = 32;

struct VpnManagementConfigError {
  enum class Kind { Invalid, InventoryUnavailable };
  Kind kind = Kind::Invalid;
  std::string detail;        // Invalid
  std::error_code io_error;  // InventoryUnavailable

  static VpnManagementConfigError invalid(std::string text) { return {Kind::Invalid, std::move(text), {}}; }
  static VpnManagementConfigError inventory_unavailable(std::error_code error) {
    return {Kind::InventoryUnavailable, {}, error};
  }
  friend bool operator==(const VpnManagementConfigError&, const VpnManagementConfigError&) = default;
};

// "VPN management configuration is invalid: ..." or "VPN host inventory is unavailable: ...".
std::string to_string(const VpnManagementConfigError& error);

struct ValidatedVpnManagementAdministrator {
  AdminSigningIdentity signing_identity;
  TransportIdentity transport_identity;
  friend bool operator==(const ValidatedVpnManagementAdministrator&, const ValidatedVpnManagementAdministrator&) = default;
};

// 1 to 32 administrators, valid identities, no transport identity twice; one signing
// identity may come with several transport identities.
struct ValidatedVpnHostManagementConfig {
  std::vector<ValidatedVpnManagementAdministrator> administrators;  // in file order
  HostIdentity host_identity;
};

struct VpnManagementAdministrator {
  std::string signing_identity;
  std::string transport_identity;
  friend bool operator==(const VpnManagementAdministrator&, const VpnManagementAdministrator&) = default;
};

struct VpnHostManagementConfig {
  std::string host_identity;
  std::vector<VpnManagementAdministrator> administrators;

  std::expected<ValidatedVpnHostManagementConfig, VpnManagementConfigError> validate() const;
  // validate, then the host identity must be the loaded host key.
  std::expected<ValidatedVpnHostManagementConfig, VpnManagementConfigError> validate_host_key(
      const crypto::PublicKeyBytes& host_key) const;

  friend bool operator==(const VpnHostManagementConfig&, const VpnHostManagementConfig&) = default;
};

}  // namespace relay_lib::vpn_management
