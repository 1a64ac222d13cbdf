#include "mesh_vpn/home/dns_observation.hpp"

#include <limits>

namespace mesh_vpn::home {

namespace {

VpnError inconsistent_observation() { return VpnError::protocol("Home DNS observation is inconsistent"); }

}  // namespace

std::expected<void, VpnError> HomeDnsObservedResult::validate() const {
  bool consistent = false;
  if (!response_code) {
    consistent = failed && failure && *failure < DNS_FAILURE_KIND_ERROR_RESPONSE;
  } else if (*response_code <= DNS_RESPONSE_CODE_MAX) {
    const bool error_code = *response_code != 0 && *response_code != 3;  // neither NOERROR nor NXDOMAIN
    consistent = failed ? (failure == DNS_FAILURE_KIND_ERROR_RESPONSE && error_code) : !failure;
  }
  if (!consistent) return std::unexpected(inconsistent_observation());
  return {};
}

std::optional<std::uint64_t> ObservationAge::whole_milliseconds() const {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = nanoseconds / 1'000'000u;
  if (seconds > (MAX - extra) / 1000) return std::nullopt;
  return seconds * 1000 + extra;
}

std::expected<void, VpnError> HomeDnsObservation::validate() const {
  if (sequence == 0 || query_ordinal == 0 || !age.whole_milliseconds()) {
    return std::unexpected(inconsistent_observation());
  }
  return result.validate();
}

}  // namespace mesh_vpn::home
