/*
 * Splits a mixed list of IP networks by address family and writes each one into the caller's
 * FlatBuffer as a route table, returning one vector offset per family for the caller to place in
 * its own message.
 */
#include "mesh_vpn/control/route_codec.hpp"

#include <vector>

namespace mesh_vpn::control::route_codec {

std::pair<std::optional<Ipv4Routes>, std::optional<Ipv6Routes>> encode_routes(
    flatbuffers::FlatBufferBuilder& builder, std::span<const platform::net::IpNet> routes) {
  std::vector<flatbuffers::Offset<wire::Ipv4Route>> ipv4;
  std::vector<flatbuffers::Offset<wire::Ipv6Route>> ipv6;
  for (const platform::net::IpNet& route : routes) {
    const platform::net::IpAddr network = route.first();
    if (network.is_v4()) {
      wire::Ipv4RouteBuilder table(builder);
      table.add_address(network.v4_bits());
      table.add_prefix(route.prefix());
      ipv4.push_back(table.Finish());
    } else {
      const auto octets = network.v6_octets();
      // FlatBuffers forbids nested building, so the octet vector must be complete before the table
      // builder starts.
      const auto address = builder.CreateVector(octets.data(), octets.size());
      wire::Ipv6RouteBuilder table(builder);
      table.add_address(address);
      table.add_prefix(route.prefix());
      ipv6.push_back(table.Finish());
    }
  }
  std::pair<std::optional<Ipv4Routes>, std::optional<Ipv6Routes>> out;
  // A family without routes gives no offset at all, not an empty vector.
  if (!ipv4.empty()) out.first = builder.CreateVector(ipv4);
  if (!ipv6.empty()) out.second = builder.CreateVector(ipv6);
  return out;
}

}  // namespace mesh_vpn::control::route_codec
