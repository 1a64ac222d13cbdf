#pragma once
// The Home dialect of KMVC: a device's request or presence probe, and the host's acceptance
// (the admitted policy, tunnel addresses, virtual DNS endpoints and the latest DNS
// observation) or rejection (a reason and a text for the owner). Every message holds exactly
// one of the three Home tables. Errors of the Home value types that are configuration errors
// become protocol errors whose text is the configuration error's whole text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/control.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/dns_observation.hpp"
#include "mesh_vpn/home/ids.hpp"
#include "mesh_vpn/home_types.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::control::home {

namespace values = ::mesh_vpn::home;

inline constexpr std::uint16_t HOME_CONTROL_VERSION = 1;
// Five capability bits; every peer supports and requires all of them.
inline constexpr std::uint64_t HOME_CAPABILITIES = 0x1F;

struct HomePresenceProbe {
  values::HomeSessionId session_id;
  values::HomePresenceNonce nonce;
  platform::net::IpAddr address;  // IPv4
  std::uint16_t port = 0;
  friend bool operator==(const HomePresenceProbe&, const HomePresenceProbe&) = default;
};

struct HomeAcceptedMessage {
  values::HomeAdmission admission;
  std::optional<values::HomeDnsObservation> observation;
  std::optional<values::HomeInternetAccess> internet;
  friend bool operator==(const HomeAcceptedMessage&, const HomeAcceptedMessage&) = default;
};

struct HomeRejection {
  std::string message;  // 1 to 512 bytes
  values::HomeAttemptId attempt_id;
  values::HomeRejectionReason reason;
  std::optional<values::HomeSessionId> current_session_id;
  std::uint64_t policy_generation = 0;
  friend bool operator==(const HomeRejection&, const HomeRejection&) = default;
};

using HomeMessage = std::variant<values::HomeConnectRequest, HomeAcceptedMessage, HomeRejection, HomePresenceProbe>;

// Framing: at most 16,384 bytes (tested before the identifier), "KMVC", verified, exactly one
// Home table.
VpnResult<VerifiedControl> decode_home_control(platform::ByteView bytes);
// Any Home message; a request is held to the version and capability rule.
VpnResult<HomeMessage> decode_home(platform::ByteView bytes);
// A request or a presence probe only; the admission service judges version and capabilities.
VpnResult<HomeMessage> decode_home_for_host(platform::ByteView bytes);
// A request or a presence probe (operation 4) from its tables.
VpnResult<HomeMessage> decode_request(const wire::ControlMessage& root, const wire::HomeRequest& request,
                                      bool test_compatibility);

VpnResult<std::vector<std::uint8_t>> encode_home_request(const values::HomeConnectRequest& request);
VpnResult<std::vector<std::uint8_t>> encode_home_accepted_parts(const values::HomeAdmission& admission,
                                                                const std::optional<values::HomeDnsObservation>& observation,
                                                                const std::optional<values::HomeInternetAccess>& internet);
VpnResult<std::vector<std::uint8_t>> encode_home_rejected(const HomeRejection& rejection);

// The finished buffer as owned bytes; more than 16,384 bytes is "Home control frame exceeds
// hard limit".
VpnResult<std::vector<std::uint8_t>> finish(const flatbuffers::FlatBufferBuilder& builder);

VpnResult<void> validate_request_shape(const values::HomeConnectRequest& request);
VpnResult<void> validate_request_compatibility(const values::HomeConnectRequest& request);
VpnResult<void> validate_negotiation(std::uint16_t version, std::uint64_t supported, std::uint64_t required);
VpnResult<void> validate_rejection(const HomeRejection& rejection);
// The pair rule of the tunnel addresses: 10.77.0.N (2 to 254) with fd3a:51c8:92b4::N.
VpnResult<void> validate_tunnel(platform::net::IpAddr tunnel_ipv6, platform::net::IpAddr tunnel_ipv4);

VpnResult<values::HomeAdmissionOperation> operation_from_wire(std::uint8_t value);
VpnResult<values::HomeConnectionMode> mode_from_wire(std::uint8_t value);
VpnResult<values::HomeDnsPolicyKind> dns_from_wire(std::uint8_t value);

// A fixed-size field: "<label> is absent" or "<label> has invalid length".
template <std::size_t N>
VpnResult<std::array<std::uint8_t, N>> exact_array(const flatbuffers::Vector<std::uint8_t>* vector,
                                                   std::string_view label) {
  if (vector == nullptr) return std::unexpected(VpnError::protocol(std::string(label) + " is absent"));
  if (vector->size() != N) return std::unexpected(VpnError::protocol(std::string(label) + " has invalid length"));
  std::array<std::uint8_t, N> out{};
  std::copy(vector->begin(), vector->end(), out.begin());
  return out;
}

VpnResult<values::HomeAttemptId> decode_attempt_id(const flatbuffers::Vector<std::uint8_t>* vector);
VpnResult<values::HomeSessionId> decode_session_id(const flatbuffers::Vector<std::uint8_t>* vector);
VpnResult<std::optional<values::HomeSessionId>> decode_optional_session_id(const flatbuffers::Vector<std::uint8_t>* vector);
// Owned text of 1 to 512 bytes, else "Home response message is invalid".
VpnResult<std::string> bounded_message(const flatbuffers::String* text);
// At most 64 canonical, distinct routes: the IPv4 ones, then the IPv6 ones.
VpnResult<std::vector<platform::net::IpNet>> decode_routes(
    const flatbuffers::Vector<flatbuffers::Offset<wire::Ipv4Route>>* ipv4,
    const flatbuffers::Vector<flatbuffers::Offset<wire::Ipv6Route>>* ipv6);

// A configuration error as a protocol error whose text is the configuration error's whole
// text ("configuration error: ..."); any other error unchanged.
VpnError config_as_protocol(VpnError error);

}  // namespace mesh_vpn::control::home
