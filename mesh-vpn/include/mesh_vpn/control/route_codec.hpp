#pragma once
// Route lists on the KMVC wire: one vector of IPv4 route tables and one of IPv6 route tables,
// each in list order. The encoder writes canonical routes only.

#include <optional>
#include <span>
#include <utility>

#include "mesh_vpn/control.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::control::route_codec {

using Ipv4Routes = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<wire::Ipv4Route>>>;
using Ipv6Routes = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<wire::Ipv6Route>>>;

// A vector only for a family that has at least one route.
std::pair<std::optional<Ipv4Routes>, std::optional<Ipv6Routes>> encode_routes(
    flatbuffers::FlatBufferBuilder& builder, std::span<const platform::net::IpNet> routes);

}  // namespace mesh_vpn::control::route_codec
