/*
 * Decodes presence requests, which share the request table with admission requests, and keeps the
 * two field sets apart. decode_request sends presence operations to decode_presence and uses
 * has_presence_fields to refuse admission requests that carry presence data.
 */
#include "mesh_vpn/control/presence.hpp"

namespace mesh_vpn::control::home::presence {

namespace {

VpnError presence_error(std::string text) { return VpnError::protocol(std::move(text)); }

// The session ID is left out on purpose of this list, since a presence request needs one too.
bool has_admission_fields(const wire::ControlMessage& root, const wire::HomeRequest& request) {
  return root.password() != nullptr || request.attempt_id() != nullptr ||
         request.mode() != wire::HomeConnectionMode::Unset || request.strict_dns() ||
         request.known_policy_generation() != 0 || request.access_password() != nullptr || request.sharing_hidden() ||
         request.directory_revision() != 0;
}

}  // namespace

bool has_presence_fields(const wire::HomeRequest& request) {
  return request.presence_nonce() != nullptr || request.presence_address() != nullptr || request.presence_port() != 0;
}

VpnResult<void> validate_presence_target(platform::net::IpAddr address, std::uint16_t port) {
  const std::uint32_t bits = address.v4_bits();
  const bool unusable = !address.is_v4() || bits == 0 || bits == 0xFFFF'FFFFu || (bits >> 24) == 127 ||
                        (bits >> 28) == 0xE;
  if (port == 0 || unusable) return std::unexpected(presence_error("Home presence target is invalid"));
  return {};
}

// Negotiation is checked here without a flag, so decode_home_for_host also refuses presence
// requests with an unsupported version or capabilities. The session, nonce and target are all
// mandatory.
VpnResult<HomePresenceProbe> decode_presence(const wire::ControlMessage& root, const wire::HomeRequest& request) {
  if (has_admission_fields(root, request)) return std::unexpected(presence_error("invalid Home presence field set"));
  if (auto valid = validate_negotiation(request.version(), request.supported_capabilities(),
                                        request.required_capabilities());
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto address = exact_array<4>(request.presence_address(), "Home presence address");
  if (!address) return std::unexpected(std::move(address.error()));
  const platform::net::IpAddr target = platform::net::IpAddr::v4(*address);
  if (auto valid = validate_presence_target(target, request.presence_port()); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto session = decode_session_id(request.session_id());
  if (!session) return std::unexpected(std::move(session.error()));
  auto nonce_bytes = exact_array<values::HOME_ID_LEN>(request.presence_nonce(), "Home presence nonce");
  if (!nonce_bytes) return std::unexpected(std::move(nonce_bytes.error()));
  auto nonce = values::HomePresenceNonce::create(*nonce_bytes);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  return HomePresenceProbe{*session, *nonce, target, request.presence_port()};
}

}  // namespace mesh_vpn::control::home::presence
