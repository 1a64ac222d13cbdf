/*
 * Holds one parsed packet against a device's admission and returns its protocol, ports and whether
 * it opens a connection. The addresses are judged first, then the header bytes, then the transport
 * header, whose ports feed the name-service rules at the end. The direction flag decides which
 * address and which port belong to the remote side, and the later rules build on that choice.
 * Nothing is kept between calls, and the first refusal ends the check.
 */
#include "packet/home.hpp"

#include <algorithm>
#include <string>

#include "mesh_vpn/home/policy.hpp"
#include "packet/header_fields.hpp"

namespace mesh_vpn::packet::home {

namespace home_packet_detail {

using platform::net::IpAddr;
using namespace header_fields;

constexpr std::uint8_t ICMP_ECHO_REQUEST = 8;
// Bits of the TCP flags byte, at offset 13 of the segment.
constexpr std::uint8_t TCP_SYN = 0x02;
constexpr std::uint8_t TCP_ACK = 0x10;
constexpr std::uint16_t DNS_PORT = 53;

// DNS, DNS over TLS, multicast DNS and link-local multicast name resolution.
bool is_name_service_port(std::uint16_t port) noexcept {
  return port == 53 || port == 853 || port == MDNS_PORT || port == 5355;
}

std::expected<HomePacketSummary, VpnError> refuse(std::string_view text) {
  return std::unexpected(rejected(text));
}

}  // namespace home_packet_detail

VpnError rejected(std::string_view text) { return VpnError::packet(std::string(text)); }

std::expected<HomePacketSummary, VpnError> validate_home_packet_checked(const IpPacket& packet,
                                                                        const mesh_vpn::home::HomeAdmission& admission,
                                                                        bool to_device) {
  using namespace home_packet_detail;
  namespace policy = mesh_vpn::home::policy;
  const mesh_vpn::home::HomeAdmittedPolicy& admitted = admission.policy;

  const IpAddr device = to_device ? packet.destination() : packet.source();
  const IpAddr remote = to_device ? packet.source() : packet.destination();
  // The admission holds one tunnel address per family, so the packet's own family picks the one to
  // compare.
  if (device != (device.is_v4() ? admission.tunnel_ip : admission.tunnel_ipv6)) {
    return refuse("Home packet has an incorrect tunnel address");
  }

  const auto& virtual_dns = admitted.virtual_dns_list();
  const bool remote_is_virtual = std::find(virtual_dns.begin(), virtual_dns.end(), remote) != virtual_dns.end();
  // An admitted virtual resolver address is exempt from the reserved-address rule, but it must
  // still lie within the admitted routes checked next.
  if (!remote_is_virtual && policy::home_address_is_reserved(remote)) {
    return refuse("Home packet targets a reserved address");
  }
  if (!admitted.routes_contain(remote)) return refuse("Home packet is outside its admitted routes");

  // The header again, from the bytes: options and fragments are not forwarded at all.
  const PacketBytes bytes = packet.bytes();
  const unsigned version = bytes.empty() ? 0 : bytes[0] >> 4;
  if ((version != 4 && version != 6) || (version == 6 && bytes.size() < IPV6_HEADER) ||
      (version == 4 && bytes.size() < IPV4_MIN_HEADER)) {
    return refuse("Home IP header is invalid");
  }
  // Requiring exactly 20 header bytes lets the transport start at a fixed offset below. A later
  // fragment would have payload bytes where the ports are read.
  if (version == 4 && (ipv4_header_length(bytes) != IPV4_MIN_HEADER || is_ipv4_fragment(bytes))) {
    return refuse("Home IPv4 fragments and options are unsupported");
  }
  HomePacketSummary summary;
  // For IPv6 this is the first next-header value, so a packet with an extension header before its
  // transport falls to the default case and is refused.
  summary.protocol = version == 4 ? bytes[9] : bytes[6];
  const PacketBytes transport = bytes.subspan(version == 4 ? IPV4_MIN_HEADER : IPV6_HEADER);

  switch (summary.protocol) {
    case PROTOCOL_ICMP:
      summary.opens_connection = !transport.empty() && transport[0] == ICMP_ECHO_REQUEST;
      break;
    case PROTOCOL_ICMPV6:
      break;
    case PROTOCOL_TCP: {
      if (transport.size() < 20) return refuse("Home transport header is truncated");
      const std::size_t data_offset = transport[12] >> 4;
      // The data offset counts 32-bit words: 5 means 20 bytes, while 8 means 32 and is refused if
      // the segment has only 24.
      if (data_offset < 5 || data_offset * 4 > transport.size()) return refuse("Home TCP header is invalid");
      summary.ports = queue_flow::PortPair{read_u16(transport, 0), read_u16(transport, 2)};
      const std::uint8_t flags = transport[13];
      summary.opens_connection = (flags & TCP_SYN) != 0 && (flags & TCP_ACK) == 0;
      break;
    }
    case PROTOCOL_UDP:
      if (transport.size() < 8) return refuse("Home transport header is truncated");
      // The UDP length covers its 8-byte header and must match exactly, so trailing bytes are
      // refused as well as missing ones.
      if (read_u16(transport, 4) != transport.size()) return refuse("Home UDP length is invalid");
      summary.ports = queue_flow::PortPair{read_u16(transport, 0), read_u16(transport, 2)};
      break;
    default:
      return refuse("Home transport protocol or IPv6 extension is unsupported");
  }

  std::optional<std::uint16_t> remote_port;
  // The remote port is the source port towards the device and the destination port from it: a DNS
  // answer from port 53 to 40000 gives 53. ICMP leaves it empty.
  if (summary.ports) remote_port = to_device ? summary.ports->first : summary.ports->second;

  // The IPv4 endpoint is also the host itself, so only the other name services are kept
  // from it; the IPv6 endpoint is a resolver and nothing else.
  if (remote_is_virtual) {
    // On the IPv4 endpoint 853, 5353 and 5355 are refused, while 53, 443 or portless ICMP pass. On
    // another virtual address an empty port does not equal 53, so ICMP is refused too.
    const bool allowed = remote == policy::VIRTUAL_DNS_IPV4
                             ? !(remote_port && *remote_port != DNS_PORT && is_name_service_port(*remote_port))
                             : remote_port == DNS_PORT;
    if (!allowed) return refuse("Home virtual endpoint permits only DNS and IPv4 host access");
  }
  // A SYN without ACK or an echo request from the host is refused, while its SYN-ACK to a
  // connection the device opened passes. UDP never sets the flag.
  if (to_device && remote == policy::VIRTUAL_DNS_IPV4 && summary.opens_connection) {
    return refuse("Home host access cannot open connections to this device");
  }
  if (remote_port == MDNS_PORT) return refuse("Home discovery traffic is unsupported");
  // Only queries leaving the device are held to this. Under another DNS policy, port 53 on an
  // admitted, non-virtual address passes.
  if (!to_device && remote_port && is_name_service_port(*remote_port) && !remote_is_virtual &&
      admitted.dns == mesh_vpn::home::HomeDnsPolicyKind::StrictHome) {
    return refuse("Home DNS must use the admitted virtual endpoint");
  }
  return summary;
}

}  // namespace mesh_vpn::packet::home
