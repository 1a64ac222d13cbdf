/*
 * Turns the DNS fields of an accepted Home answer into an optional observation. A version other
 * than 1 gives an empty result rather than an error, so the answer stays usable without it. With
 * version 1, the enumerations are range-checked before conversion, and the filled observation must
 * then pass its own validate.
 */
#include "mesh_vpn/control/observation.hpp"

namespace mesh_vpn::control::home::observation {

namespace {

constexpr std::uint8_t OBSERVATION_VERSION = 1;
// Marks a missing response code; 0 cannot serve, because it is the DNS code for success.
constexpr std::uint16_t NO_RESPONSE_CODE = 0xFFFF;

}  // namespace

VpnResult<std::optional<values::HomeDnsObservation>> decode_observation(const wire::HomeAccepted& accepted) {
  if (accepted.dns_observation_version() != OBSERVATION_VERSION) return std::optional<values::HomeDnsObservation>{};
  const auto transport = static_cast<std::uint8_t>(accepted.dns_transport());
  const auto outcome = static_cast<std::uint8_t>(accepted.dns_outcome());
  const auto failure = static_cast<std::uint8_t>(accepted.dns_failure());
  if (transport < 1 || transport > 2 || outcome < 1 || outcome > 2 || failure > 4) {
    return std::unexpected(VpnError::protocol("invalid Home DNS observation"));
  }
  values::HomeDnsObservation observation;
  observation.sequence = accepted.dns_observation_sequence();
  observation.query_ordinal = accepted.dns_query_ordinal();
  observation.transport =
      transport == 1 ? values::HomeResolverTransport::UdpAndTcp : values::HomeResolverTransport::UdpOnly;
  observation.result.failed = outcome == 2;
  // Wire values are shifted by one so that 0 can mean no failure: 3 is stored as 2, and 0 leaves
  // the field unset.
  if (failure != 0) observation.result.failure = static_cast<std::uint8_t>(failure - 1);
  if (accepted.dns_response_code() != NO_RESPONSE_CODE) observation.result.response_code = accepted.dns_response_code();
  observation.age = values::ObservationAge::from_milliseconds(accepted.dns_observation_age_millis());
  if (auto valid = observation.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::optional<values::HomeDnsObservation>(observation);
}

}  // namespace mesh_vpn::control::home::observation
