// Framing, fixed-size fields and enumerations shared by the Home decoders.

#include "mesh_vpn/control/home.hpp"

#include <set>

#include "control/home_answers.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/home/policy.hpp"

namespace mesh_vpn::control::home {

namespace {

VpnError framing_error(std::string text) { return VpnError::protocol(std::move(text)); }

// Each comparison yields 0 or 1, so the sum tells an empty message (0) from an ambiguous one (2 or
// 3); decode_home_control accepts only 1.
int home_table_count(const wire::ControlMessage& root) {
  return (root.home_request() != nullptr) + (root.home_accepted() != nullptr) + (root.home_rejected() != nullptr);
}

}  // namespace

// Relabels a configuration error as a protocol error while keeping its text, for values that
// arrived from the peer, such as the password in decode_request. Errors of other kinds pass
// through unchanged.
VpnError config_as_protocol(VpnError error) {
  if (error.kind() != VpnError::Kind::Config) return error;
  return VpnError::protocol(to_string(error));
}

// Shared entry check for both decoders. The order matters: the size cap and the identifier test
// are cheap and come before the FlatBuffers verifier walks the buffer, and accessors such as
// home_request() are used only after verification succeeds. The variant count comes last because
// it reads the verified root.
VpnResult<VerifiedControl> decode_home_control(platform::ByteView bytes) {
  if (bytes.size() > CONTROL_MESSAGE_MAX_BYTES) return std::unexpected(framing_error("Home control frame exceeds hard limit"));
  if (!has_control_identifier(bytes)) return std::unexpected(framing_error("frame is not a Home control message"));
  auto root = root_as_control_message_with_opts(control_verify_limits(), bytes);
  if (!root) {
    return std::unexpected(framing_error("malformed Home control message: " + std::string(verify_fault_text(root.error()))));
  }
  if (home_table_count(**root) != 1) {
    return std::unexpected(framing_error("Home control message must contain exactly one variant"));
  }
  return std::move(*root);
}

// Passes true to decode_request, so an admission request with a mismatched version or capabilities
// fails here. Since exactly one variant is present, the order of the three tests does not affect
// the result.
VpnResult<HomeMessage> decode_home(platform::ByteView bytes) {
  auto verified = decode_home_control(bytes);
  if (!verified) return std::unexpected(std::move(verified.error()));
  const wire::ControlMessage& root = **verified;
  if (const auto* request = root.home_request()) return decode_request(root, *request, true);
  if (root.home_accepted() != nullptr) return decode_accepted(root, *root.home_accepted());
  if (root.home_rejected() != nullptr) return decode_rejected(root, *root.home_rejected());
  return std::unexpected(framing_error("Home control variant is absent"));
}

// Accepts requests only; an accepted or rejected variant is an error. It passes false to
// decode_request, so an admission request with an unsupported version or capabilities still
// decodes and the caller can inspect those fields. Presence requests are negotiated inside
// decode_presence whatever the flag says.
VpnResult<HomeMessage> decode_home_for_host(platform::ByteView bytes) {
  auto verified = decode_home_control(bytes);
  if (!verified) return std::unexpected(std::move(verified.error()));
  const wire::ControlMessage& root = **verified;
  if (root.home_request() == nullptr) return std::unexpected(framing_error("Home request variant is absent"));
  return decode_request(root, *root.home_request(), false);
}

// The builder must already be finished, since FlatBuffers exposes the buffer pointer only then.
// The bytes are copied, so the result outlives the builder. The size limit is the one
// decode_home_control applies, inclusive on both sides.
VpnResult<std::vector<std::uint8_t>> finish(const flatbuffers::FlatBufferBuilder& builder) {
  if (builder.GetSize() > CONTROL_MESSAGE_MAX_BYTES) {
    return std::unexpected(framing_error("Home control frame exceeds hard limit"));
  }
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Must stay in step with operation_to_wire in the request encoder. Value 4 has no case and is
// refused like 0 or 6; decode_request branches off presence requests before calling this.
VpnResult<values::HomeAdmissionOperation> operation_from_wire(std::uint8_t value) {
  using Op = values::HomeAdmissionOperation;
  switch (value) {
    case 1: return Op::Initial;
    case 2: return Op::Replace;
    case 3: return Op::Renew;
    case 5: return Op::Probe;
    default: return std::unexpected(framing_error("unknown Home operation"));
  }
}

VpnResult<values::HomeConnectionMode> mode_from_wire(std::uint8_t value) {
  if (value == 1) return values::HomeConnectionMode::HomeOnly;
  if (value == 2) return values::HomeConnectionMode::HomeInternet;
  return std::unexpected(framing_error("unknown Home mode"));
}

VpnResult<values::HomeDnsPolicyKind> dns_from_wire(std::uint8_t value) {
  using Kind = values::HomeDnsPolicyKind;
  switch (value) {
    case 1: return Kind::StrictHome;
    case 2: return Kind::CurrentNetwork;
    case 3: return Kind::HostFallback;
    default: return std::unexpected(framing_error("unknown Home DNS policy"));
  }
}

VpnResult<values::HomeAttemptId> decode_attempt_id(const flatbuffers::Vector<std::uint8_t>* vector) {
  auto bytes = exact_array<values::HOME_ID_LEN>(vector, "Home attempt ID");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return values::HomeAttemptId::create(*bytes);
}

VpnResult<values::HomeSessionId> decode_session_id(const flatbuffers::Vector<std::uint8_t>* vector) {
  auto bytes = exact_array<values::HOME_ID_LEN>(vector, "Home session ID");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return values::HomeSessionId::create(*bytes);
}

// A missing vector is valid and gives an empty optional, whereas a vector that is present but
// malformed is an error. Whether the ID may be absent is decided later, by validate_request_shape
// for requests.
VpnResult<std::optional<values::HomeSessionId>> decode_optional_session_id(const flatbuffers::Vector<std::uint8_t>* vector) {
  if (vector == nullptr) return std::optional<values::HomeSessionId>{};
  auto id = decode_session_id(vector);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<values::HomeSessionId>(*id);
}

// The limit counts bytes, not characters, and is inclusive. Absent and empty text are both
// refused, so a successful result is never an empty string.
VpnResult<std::string> bounded_message(const flatbuffers::String* text) {
  if (text == nullptr || text->size() == 0 || text->size() > RESPONSE_MESSAGE_MAX_BYTES) {
    return std::unexpected(framing_error("Home response message is invalid"));
  }
  return text->str();
}

// The IPv4 address is the key: the expected pair is derived from it and its second member must
// equal the IPv6 address received. A non-IPv4 first address skips the derivation and fails as an
// empty pair.
VpnResult<void> validate_tunnel(platform::net::IpAddr tunnel_ipv6, platform::net::IpAddr tunnel_ipv4) {
  auto pair = tunnel_ipv4.is_v4() ? config::client_tunnel(tunnel_ipv4) : std::nullopt;
  if (!pair || pair->second != tunnel_ipv6) return std::unexpected(framing_error("invalid Home tunnel addresses"));
  return {};
}

VpnResult<std::vector<platform::net::IpNet>> decode_routes(
    const flatbuffers::Vector<flatbuffers::Offset<wire::Ipv4Route>>* ipv4,
    const flatbuffers::Vector<flatbuffers::Offset<wire::Ipv6Route>>* ipv6) {
  // IPv4 and IPv6 routes share one limit, and a missing vector counts as zero. Checking the total
  // first bounds both the reservation and the loops below.
  const std::size_t count = (ipv4 != nullptr ? ipv4->size() : 0) + (ipv6 != nullptr ? ipv6->size() : 0);
  if (count > values::policy::ADMITTED_ROUTES_MAX) return std::unexpected(framing_error("Home route limit exceeded"));
  std::vector<platform::net::IpNet> routes;
  routes.reserve(count);
  // Shared by both loops so the two families obey the same rules. Only canonical networks are
  // stored, which means the duplicate check below compares networks in one form.
  const auto add = [&](platform::net::IpAddr address, unsigned prefix) -> VpnResult<void> {
    auto network = platform::net::IpNet::make(address, prefix);
    if (!network) return std::unexpected(framing_error("invalid Home route: invalid IP prefix length"));
    if (!network->is_canonical()) return std::unexpected(framing_error("noncanonical Home route"));
    routes.push_back(*network);
    return {};
  };
  if (ipv4 != nullptr) {
    for (const wire::Ipv4Route* route : *ipv4) {
      if (auto added = add(platform::net::IpAddr::v4(route->address()), route->prefix()); !added)
        return std::unexpected(added.error());
    }
  }
  if (ipv6 != nullptr) {
    for (const wire::Ipv6Route* route : *ipv6) {
      auto address = exact_array<16>(route->address(), "Home IPv6 route");
      if (!address) return std::unexpected(std::move(address.error()));
      if (auto added = add(platform::net::IpAddr::v6(*address), route->prefix()); !added)
        return std::unexpected(added.error());
    }
  }
  std::set<platform::net::IpNet> seen;
  for (const platform::net::IpNet& route : routes) {
    if (!seen.insert(route).second) return std::unexpected(framing_error("duplicate Home route"));
  }
  return routes;
}

}  // namespace mesh_vpn::control::home
