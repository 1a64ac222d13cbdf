#pragma once
// The classic admission dialogue: a device's connection request (the two default routes and
// an optional password), answered by an acceptance that assigns the tunnel pair or by a
// rejection with a text. Nothing here builds a request: requests are only received.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mesh_vpn/control.hpp"
#include "platform/net/ip.hpp"
#include "platform/secret.hpp"

namespace mesh_vpn::control::classic {

struct ConnectRequest {
  std::vector<platform::net::IpNet> routes;  // the IPv4 routes, then the IPv6 routes, host bits cleared
  platform::SecretString password;  // empty when the request carries none
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

struct Accepted {
  platform::net::IpAddr tunnel_ipv4;
  platform::net::IpAddr tunnel_ipv6;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

struct Rejected {
  std::string message;  // 1 to 512 bytes
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

using Message = std::variant<ConnectRequest, Accepted, Rejected>;

// Nothing for a buffer that is not a control message; else the decoded message or an error.
VpnResult<std::optional<Message>> decode(platform::ByteView bytes);
// An acceptance (accepted true) or a rejection, from a verified root.
VpnResult<Message> decode_response(const wire::ControlMessage& root, bool accepted);
// Exactly 0.0.0.0/0 and ::/0, in either order.
VpnResult<void> validate_routes(const std::vector<platform::net::IpNet>& routes);
// 10.77.0.N (N from 2 to 254) with fd3a:51c8:92b4::N.
VpnResult<void> validate_assigned_tunnel(platform::net::IpAddr tunnel_ipv6,
                                         platform::net::IpAddr tunnel_ipv4);
VpnResult<std::vector<std::uint8_t>> encode_accepted(platform::net::IpAddr tunnel_ipv6,
                                                     platform::net::IpAddr tunnel_ipv4);

}  // namespace mesh_vpn::control::classic
