/*
 * Decodes classic VPN control messages into typed requests and responses, and encodes the
 * acceptance. Incoming bytes first pass classic_control, which tells other traffic from control
 * messages and verifies the buffer; the message kind then picks the request or the response
 * decoder. Each decoder refuses fields that belong to the other direction before it reads its own.
 * Tunnel addresses go through the same pair check when sent and when received, so both ends hold
 * to one addressing rule.
 */
#include "mesh_vpn/control/classic.hpp"

#include <algorithm>

#include "mesh_vpn/config.hpp"

namespace mesh_vpn::control::classic {

namespace {

constexpr std::size_t TUNNEL_IPV6_LEN = 16;
constexpr std::string_view ACCEPTED_TEXT = "Connected";

VpnError classic_error(std::string text) { return VpnError::protocol(std::move(text)); }

bool is_tunnel_pair(platform::net::IpAddr tunnel_ipv6, platform::net::IpAddr tunnel_ipv4) {
  if (!tunnel_ipv4.is_v4() || !tunnel_ipv6.is_v6()) return false;
  auto pair = config::client_tunnel(tunnel_ipv4);
  return pair && pair->second == tunnel_ipv6;
}

// Expects a root that has passed classic_control and whose kind is KIND_REQUEST; decode ensures
// both.
VpnResult<ConnectRequest> decode_request(const wire::ControlMessage& root) {
  // An unset FlatBuffers number reads as 0 and an unset vector or string as null, so these tests
  // mean that no response field was filled in.
  if (root.tunnel_ip() != 0 || root.tunnel_ipv6() != nullptr || root.message() != nullptr) {
    return std::unexpected(classic_error("VPN connection request contains response fields"));
  }
  ConnectRequest request;
  if (const auto* routes = root.routes()) {
    for (const wire::Ipv4Route* route : *routes) {
      auto network = platform::net::IpNet::make(platform::net::IpAddr::v4(route->address()), route->prefix());
      if (!network) return std::unexpected(classic_error("invalid client route: invalid IP prefix length"));
      request.routes.push_back(network->trunc());
    }
  }
  if (const auto* routes = root.ipv6_routes()) {
    for (const wire::Ipv6Route* route : *routes) {
      const auto* address = route->address();
      // The buffer verifier lets an optional field be missing, so a route table can arrive without
      // its address.
      if (address == nullptr) return std::unexpected(classic_error("IPv6 client route has no address"));
      // This length test protects the copy below, which writes as many bytes as the sender
      // supplied into a fixed 16-byte array.
      if (address->size() != TUNNEL_IPV6_LEN) {
        return std::unexpected(classic_error("IPv6 client route address is not 16 bytes"));
      }
      std::array<std::uint8_t, 16> octets{};
      std::copy(address->begin(), address->end(), octets.begin());
      auto network = platform::net::IpNet::make(platform::net::IpAddr::v6(octets), route->prefix());
      if (!network) return std::unexpected(classic_error("invalid client route: invalid IP prefix length"));
      request.routes.push_back(network->trunc());
    }
  }
  // Resolves to validate_routes of this namespace, which demands the two default routes, not to
  // the duplicate check in mesh_vpn::config.
  if (auto valid = validate_routes(request.routes); !valid) return std::unexpected(std::move(valid.error()));
  // A missing password is not an error here; the request keeps its default value. Only the length
  // is limited, and whether the password is right is not decided during decoding.
  if (const auto* password = root.password()) {
    if (password->size() > CLASSIC_PASSWORD_MAX_BYTES) {
      return std::unexpected(classic_error("VPN password exceeds hard limit"));
    }
    request.password = platform::SecretString(password->string_view());
  }
  return request;
}

}  // namespace

// Has three outcomes: an error for a bad control message, an empty optional for bytes that are not
// a control message at all, and a message otherwise. Callers must keep the empty case apart from
// the error.
VpnResult<std::optional<Message>> decode(platform::ByteView bytes) {
  auto gate = classic_control(bytes);
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (!*gate) return std::optional<Message>{};
  // The three stars unwrap the expected, the optional and the verified handle in turn, which is
  // sound only after the two tests above. gate has to stay alive while root is in use.
  const wire::ControlMessage& root = ***gate;
  if (root.kind() == KIND_ACCEPTED || root.kind() == KIND_REJECTED) {
    auto response = decode_response(root, root.kind() == KIND_ACCEPTED);
    if (!response) return std::unexpected(std::move(response.error()));
    return std::optional<Message>(std::move(*response));
  }
  if (root.kind() != KIND_REQUEST) return std::unexpected(classic_error("unknown VPN control message kind"));
  auto request = decode_request(root);
  if (!request) return std::unexpected(std::move(request.error()));
  return std::optional<Message>(std::move(*request));
}

// A response must carry a text of 1 to RESPONSE_MESSAGE_MAX_BYTES bytes whether it accepts or
// rejects. Only an acceptance may carry tunnel addresses, and it must carry both.
VpnResult<Message> decode_response(const wire::ControlMessage& root, bool accepted) {
  if (root.routes() != nullptr || root.ipv6_routes() != nullptr || root.password() != nullptr) {
    return std::unexpected(classic_error("VPN admission response contains request fields"));
  }
  const auto* message = root.message();
  if (message == nullptr || message->size() == 0 || message->size() > RESPONSE_MESSAGE_MAX_BYTES) {
    return std::unexpected(classic_error("VPN admission response is invalid"));
  }
  if (!accepted) {
    if (root.tunnel_ip() != 0 || root.tunnel_ipv6() != nullptr) {
      return std::unexpected(classic_error("rejected VPN admission assigned tunnel addresses"));
    }
    return Rejected{message->str()};
  }
  const auto* tunnel_ipv6 = root.tunnel_ipv6();
  if (tunnel_ipv6 == nullptr) return std::unexpected(classic_error("VPN host did not assign an IPv6 tunnel address"));
  if (tunnel_ipv6->size() != TUNNEL_IPV6_LEN) {
    return std::unexpected(classic_error("assigned IPv6 tunnel address is not 16 bytes"));
  }
  std::array<std::uint8_t, 16> octets{};
  std::copy(tunnel_ipv6->begin(), tunnel_ipv6->end(), octets.begin());
  const Accepted result{platform::net::IpAddr::v4(root.tunnel_ip()), platform::net::IpAddr::v6(octets)};
  // The IPv6 address comes first in this call. Both parameters have the same type, so the compiler
  // would not notice a swap, though is_tunnel_pair would then refuse every pair.
  if (auto valid = validate_assigned_tunnel(result.tunnel_ipv6, result.tunnel_ipv4); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return result;
}

VpnResult<void> validate_routes(const std::vector<platform::net::IpNet>& routes) {
  if (routes.empty() || routes.size() > CLASSIC_ROUTES_MAX) {
    return std::unexpected(classic_error("VPN connection requires 1-" + std::to_string(CLASSIC_ROUTES_MAX) + " routes"));
  }
  const platform::net::IpNet v4_default(platform::net::IpAddr::v4(0), 0);
  const platform::net::IpNet v6_default(platform::net::IpAddr::v6({}), 0);
  const bool defaults = routes.size() == 2 && ((routes[0] == v4_default && routes[1] == v6_default) ||
                                               (routes[0] == v6_default && routes[1] == v4_default));
  if (!defaults) return std::unexpected(classic_error("VPN connection must request IPv4 and IPv6 default routes"));
  return {};
}

VpnResult<void> validate_assigned_tunnel(platform::net::IpAddr tunnel_ipv6,
                                         platform::net::IpAddr tunnel_ipv4) {
  if (!is_tunnel_pair(tunnel_ipv6, tunnel_ipv4)) {
    return std::unexpected(classic_error("VPN host assigned invalid tunnel addresses"));
  }
  return {};
}

// Checks the pair before building, so this side cannot send an acceptance that
// validate_assigned_tunnel would refuse on arrival.
VpnResult<std::vector<std::uint8_t>> encode_accepted(platform::net::IpAddr tunnel_ipv6,
                                                     platform::net::IpAddr tunnel_ipv4) {
  if (auto valid = validate_assigned_tunnel(tunnel_ipv6, tunnel_ipv4); !valid) return std::unexpected(valid.error());
  // The size is only a starting capacity; the builder grows when needed.
  flatbuffers::FlatBufferBuilder builder(105);
  const auto octets = tunnel_ipv6.v6_octets();
  // FlatBuffers cannot create a vector or string while a table is open, so both are written before
  // the root builder starts.
  const auto address = builder.CreateVector(octets.data(), octets.size());
  const auto text = builder.CreateString(ACCEPTED_TEXT.data(), ACCEPTED_TEXT.size());
  wire::ControlMessageBuilder root(builder);
  root.add_tunnel_ipv6(address);
  root.add_message(text);
  root.add_tunnel_ip(tunnel_ipv4.v4_bits());
  root.add_kind(KIND_ACCEPTED);
  builder.Finish(root.Finish(), wire::ControlMessageIdentifier());
  return finish(builder);
}

}  // namespace mesh_vpn::control::classic
