#pragma once
// The second check of every packet of a Home session, after IpPacket::parse: the packet is
// held to the device's admission (its tunnel addresses, admitted routes, virtual resolver
// addresses and DNS policy). Both ends run it on the same traffic, in both directions.
// Allocates only for a refusal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "packet/ip_packet.hpp"

namespace mesh_vpn::packet::home {

struct HomePacketSummary {
  std::optional<queue_flow::PortPair> ports;  // TCP and UDP only
  // A TCP segment with SYN set and ACK clear, or an ICMP echo request.
  bool opens_connection = false;
  std::uint8_t protocol = 0;  // 1, 6, 17 or 58
  friend bool operator==(const HomePacketSummary&, const HomePacketSummary&) = default;
};

// VpnError::Packet holding a copy of `text`.
VpnError rejected(std::string_view text);

// `to_device`: the packet goes to the device (its destination is the device's address);
// otherwise it comes from the device. The first rule broken decides the refusal's text.
std::expected<HomePacketSummary, VpnError> validate_home_packet_checked(const IpPacket& packet,
                                                                        const mesh_vpn::home::HomeAdmission& admission,
                                                                        bool to_device);

}  // namespace mesh_vpn::packet::home
