/*
 * Supplies the clock reading, the signed token and the answer body that a host request needs,
 * turning each lower-level fault into a VpnError with a fixed text.
 */
#include "mesh/host_reporting/proof.hpp"

#include <chrono>

namespace mesh_vpn::mesh::host_reporting {

VpnResult<std::uint64_t> unix_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The raw count is tested, not the seconds: duration_cast truncates toward zero, so half a
  // second before the epoch would pass as 0.
  if (since_epoch.count() < 0) return std::unexpected(VpnError::state("system clock is before the Unix epoch"));
  return static_cast<std::uint64_t>(seconds);
}

VpnResult<std::string> encode_proof(const relay_lib::crypto::SigningKey& key, const ProofClaims& claims) {
  auto proof = service_proof::encode(key, claims);
  if (proof) return std::move(*proof);
  if (proof.error() == service_proof::Fault::LifetimeOverflow) {
    return std::unexpected(VpnError::state("system clock is invalid"));
  }
  return std::unexpected(VpnError::state("cannot encode Vantorel identity proof"));
}

VpnResult<std::vector<std::uint8_t>> read_bounded_response(const platform::https::Response& response) {
  // The body is copied out, so the result does not depend on the response staying alive.
  if (response.body) return *response.body;
  if (response.body.error() == platform::https::BodyError::TooLarge) {
    return std::unexpected(VpnError::security("Vantorel host policy response is too large"));
  }
  return std::unexpected(VpnError::state("Vantorel host policy response failed"));
}

}  // namespace mesh_vpn::mesh::host_reporting
