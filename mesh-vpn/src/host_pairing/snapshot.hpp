#pragma once
// The account-linking request whose verification code the owner is shown, and the host
// clock the linking dates its requests by.

#include <cstdint>
#include <string>

#include "mesh_vpn/error.hpp"
#include "platform/uuid.hpp"

namespace mesh_vpn::host_pairing {

struct HostPairingSnapshot {
  std::string display_name;       // the host's name as the service gives it
  std::string verification_code;  // four ASCII digits
  platform::uuid::Uuid registration_id{};
  std::uint64_t expires_at = 0;   // Unix seconds
  friend bool operator==(const HostPairingSnapshot&, const HostPairingSnapshot&) = default;
};

// {"registration_id":...,"display_name":...,"verification_code":...,"expires_at":...}
std::string to_json(const HostPairingSnapshot& snapshot);

// Whole seconds since the Unix epoch; the state error "system clock invalid" before it.
VpnResult<std::uint64_t> unix_time();

}  // namespace mesh_vpn::host_pairing
