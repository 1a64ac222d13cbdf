#include "host_pairing/snapshot.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

namespace mesh_vpn::host_pairing {

std::string to_json(const HostPairingSnapshot& snapshot) {
  nlohmann::ordered_json object;
  object["registration_id"] = platform::uuid::to_string(snapshot.registration_id);
  object["display_name"] = snapshot.display_name;
  object["verification_code"] = snapshot.verification_code;
  object["expires_at"] = snapshot.expires_at;
  // Texts that are not UTF-8 are replaced rather than thrown on: the display name comes
  // from the service.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

VpnResult<std::uint64_t> unix_time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(VpnError::state("system clock invalid"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace mesh_vpn::host_pairing
