/*
 * Ties a Home authorization to the status telemetry. The binding answers telemetry's questions
 * from the admission behind its handle, and a separate helper publishes changes in Home internet
 * access.
 */
#include "service/home/client_authorization.hpp"

namespace mesh_vpn::service::home {

namespace values = ::mesh_vpn::home;

bool HomeDnsTelemetryBinding::dns_observation_applicable() const {
  return handle_.admission().policy.dns != values::HomeDnsPolicyKind::CurrentNetwork;
}

std::uint64_t HomeDnsTelemetryBinding::admission_value() const {
  return handle_.admission().policy.generation.value();
}

std::array<std::uint8_t, 16> HomeDnsTelemetryBinding::admission_id() const {
  return handle_.admission().session_id.bytes();
}

// The binding gets its own copy of the handle before the original is moved into the result.
ClientAuthorization ClientAuthorization::bind(home_authorization::HomeAuthorizationHandle handle) {
  auto binding = std::make_shared<const HomeDnsTelemetryBinding>(handle);
  return ClientAuthorization{.handle = std::move(handle), .dns_telemetry = std::move(binding)};
}

void apply_home_internet(telemetry::Telemetry& telemetry,
                         const std::optional<values::HomeInternetAccess>& access) {
  auto& state = telemetry.home_client();
  bool changed = false;
  // A missing answer clears the state only if something was stored, so repeated answers without
  // the field do not notify listeners again.
  if (access) {
    changed = state.set_internet(*access);
  } else if (state.internet()) {
    state.reset();
    changed = true;
  }
  if (changed) telemetry.notify_now();
}

std::string_view debug_name(values::HomeConnectionMode mode) {
  return mode == values::HomeConnectionMode::HomeInternet ? "HomeInternet" : "HomeOnly";
}

std::string_view debug_name(values::HomeDnsPolicyKind kind) {
  switch (kind) {
    case values::HomeDnsPolicyKind::StrictHome: return "StrictHome";
    case values::HomeDnsPolicyKind::CurrentNetwork: return "CurrentNetwork";
    case values::HomeDnsPolicyKind::HostFallback: return "HostFallback";
  }
  // Reached only for a value outside the enumerators, since the cases above return.
  return "StrictHome";
}

}  // namespace mesh_vpn::service::home
