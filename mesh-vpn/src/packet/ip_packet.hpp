#pragma once
// The first check of every IP packet that crosses the VPN, in either direction: a borrowed
// view of one IPv4 or IPv6 packet whose fixed header has been checked, with its addresses.
// Parsing reads only the fixed IP header, copies nothing and allocates only for an error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mesh_vpn/error.hpp"
#include "packet/queue_flow.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::packet {

using PacketBytes = std::span<const std::uint8_t>;

class IpPacket {
 public:
  // Fails with VpnError::Packet: "length {} exceeds MTU {}", "unknown IP version",
  // "IPv4 packet is shorter than its header", "invalid IPv4 header length",
  // "declared IPv4 length does not match packet length", "invalid IPv4 header checksum",
  // "IPv6 packet is shorter than its header",
  // "declared IPv6 length does not match packet length", "invalid source address {}",
  // "invalid destination address {}". A multicast destination passes only for an mDNS query.
  static std::expected<IpPacket, VpnError> parse(PacketBytes bytes, std::uint16_t mtu);

  std::size_t length() const noexcept { return bytes_.size(); }
  platform::net::IpAddr source() const noexcept { return source_; }
  platform::net::IpAddr destination() const noexcept { return destination_; }
  PacketBytes bytes() const noexcept { return bytes_; }

  // The flow key; never fails, constant time.
  queue_flow::QueueFlow queue_flow() const noexcept;

 private:
  IpPacket(PacketBytes bytes, platform::net::IpAddr source, platform::net::IpAddr destination) noexcept
      : bytes_(bytes), source_(source), destination_(destination) {}

  PacketBytes bytes_;
  platform::net::IpAddr source_;
  platform::net::IpAddr destination_;
};

// A UDP datagram to port 5353 at the mDNS group of the destination's family (224.0.0.251,
// ff02::fb); an IPv4 fragment never is one, and IPv6 extension headers are not walked.
// `destination` is the address already read from the header.
bool is_mdns_query(PacketBytes bytes, platform::net::IpAddr destination) noexcept;

}  // namespace mesh_vpn::packet
