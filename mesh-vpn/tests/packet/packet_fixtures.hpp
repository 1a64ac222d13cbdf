#pragma once
// IPv4 and IPv6 packets for the packet tests, fuzz target and benchmark, built field by
// field with correct lengths and header checksums, so that a case breaks exactly the rule it
// names; and the Home admissions those packets are held to.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::packet::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ICMP = 1;
inline constexpr std::uint8_t TCP = 6;
inline constexpr std::uint8_t UDP = 17;
inline constexpr std::uint8_t ICMPV6 = 58;
inline constexpr std::uint8_t SYN = 0x02;
inline constexpr std::uint8_t ACK = 0x10;
inline constexpr std::uint16_t MORE_FRAGMENTS = 0x2000;
inline constexpr std::uint16_t DONT_FRAGMENT = 0x4000;

inline platform::net::IpAddr address(const std::string& text) { return platform::net::parse_ip(text).value(); }

inline void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t get_u16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// A TCP header of `data_offset` words (options as zero bytes) and `payload` bytes; a
// data offset below 5 still writes the 20 fixed bytes.
inline Bytes tcp(std::uint16_t source_port, std::uint16_t destination_port, std::uint8_t flags,
                 std::uint8_t data_offset = 5, std::size_t payload = 0) {
  Bytes out(std::max<std::size_t>(20, std::size_t{data_offset} * 4) + payload, 0xab);
  std::fill(out.begin(), out.begin() + 20, 0);
  put_u16(out, 0, source_port);
  put_u16(out, 2, destination_port);
  out[12] = static_cast<std::uint8_t>(data_offset << 4);
  out[13] = flags;
  put_u16(out, 14, 65535);
  return out;
}

// A TCP header whose data-offset field says `data_offset` words, whatever its length.
inline Bytes with_data_offset(Bytes segment, std::uint8_t data_offset) {
  segment[12] = static_cast<std::uint8_t>(data_offset << 4);
  return segment;
}

// A UDP header and `payload` bytes; the length field is the true length unless given.
inline Bytes udp(std::uint16_t source_port, std::uint16_t destination_port, std::size_t payload = 4,
                 std::optional<std::uint16_t> length_field = std::nullopt) {
  Bytes out(8 + payload, 0x5a);
  put_u16(out, 0, source_port);
  put_u16(out, 2, destination_port);
  put_u16(out, 4, length_field.value_or(static_cast<std::uint16_t>(out.size())));
  put_u16(out, 6, 0);
  return out;
}

// An ICMP or ICMPv6 message of `type` with an 8-byte header and `payload` bytes.
inline Bytes icmp(std::uint8_t type, std::size_t payload = 8) {
  Bytes out(8 + payload, 0x11);
  out[0] = type;
  out[1] = 0;
  return out;
}

// Over the header the header-length field names, or the whole packet when that is shorter.
inline void refresh_ipv4_checksum(Bytes& packet) {
  const std::size_t header = std::min(static_cast<std::size_t>(packet[0] & 0x0f) * 4, packet.size());
  put_u16(packet, 10, 0);
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at + 1 < header; at += 2) sum += get_u16(packet, at);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put_u16(packet, 10, static_cast<std::uint16_t>(~sum));
}

struct Ipv4Shape {
  std::size_t option_words = 0;
  std::uint16_t fragment_field = 0;  // flags and offset, bytes 6 and 7
};

inline Bytes ipv4(const std::string& source, const std::string& destination, std::uint8_t protocol,
                  const Bytes& transport, Ipv4Shape shape = {}) {
  const std::size_t header = 20 + 4 * shape.option_words;
  Bytes out(header, 0);
  out[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
  put_u16(out, 4, 0x1234);
  put_u16(out, 6, shape.fragment_field);
  out[8] = 64;
  out[9] = protocol;
  for (std::size_t i = 20; i < header; ++i) out[i] = 1;  // no-operation options
  const auto source_octets = address(source).v4_octets();
  const auto destination_octets = address(destination).v4_octets();
  std::copy(source_octets.begin(), source_octets.end(), out.begin() + 12);
  std::copy(destination_octets.begin(), destination_octets.end(), out.begin() + 16);
  out.insert(out.end(), transport.begin(), transport.end());
  put_u16(out, 2, static_cast<std::uint16_t>(out.size()));
  refresh_ipv4_checksum(out);
  return out;
}

inline Bytes ipv6(const std::string& source, const std::string& destination, std::uint8_t next_header,
                  const Bytes& payload) {
  Bytes out(40, 0);
  out[0] = 0x60;
  put_u16(out, 4, static_cast<std::uint16_t>(payload.size()));
  out[6] = next_header;
  out[7] = 64;
  const auto source_octets = address(source).v6_octets();
  const auto destination_octets = address(destination).v6_octets();
  std::copy(source_octets.begin(), source_octets.end(), out.begin() + 8);
  std::copy(destination_octets.begin(), destination_octets.end(), out.begin() + 24);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An 8-byte hop-by-hop options header (padding only) in front of `payload`.
inline Bytes hop_by_hop(std::uint8_t next_header, const Bytes& payload) {
  Bytes out = {next_header, 0, 1, 4, 0, 0, 0, 0};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The packet with one more byte than its header declares (the header is left alone).
inline Bytes with_trailing_byte(Bytes packet) {
  packet.push_back(0);
  return packet;
}

// The admission a host derives for device 10.77.0.5 / fd3a:51c8:92b4::5 from a policy that
// approves 192.168.1.0/24 and fd12:3456:789a:1::/64 with resolver 192.168.1.1:53: HomeOnly
// with strict DNS (StrictHome) or without (CurrentNetwork), or HomeInternet falling back to
// that resolver (HostFallback).
inline mesh_vpn::home::HomeAdmission home_admission(mesh_vpn::home::HomeDnsPolicyKind dns) {
  namespace home = mesh_vpn::home;
  namespace net = platform::net;
  const home::HostHomePolicy host{
      .display_name = "Home",
      .generation = home::HomePolicyGeneration::create(3).value(),
      .selected_interface = {home::HardwareInterface{"en0", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}},
      .approved_networks = {net::parse_net("192.168.1.0/24").value(), net::parse_net("fd12:3456:789a:1::/64").value()},
      .allow_home_internet = true,
      .strict_resolver = net::parse_socket_addr("192.168.1.1:53").value(),
      .loopback_resolver_explicitly_accepted = false,
  };
  const net::SocketAddr fallback[] = {host.strict_resolver};
  const auto mode =
      dns == home::HomeDnsPolicyKind::HostFallback ? home::HomeConnectionMode::HomeInternet : home::HomeConnectionMode::HomeOnly;
  auto derived = home::policy::derive(host, mode, dns == home::HomeDnsPolicyKind::StrictHome, fallback,
                                      home::HomeResolverTransport::UdpAndTcp);
  return home::HomeAdmission{
      .host_name = std::nullopt,
      .policy = derived.value().second,
      .session_id = home::HomeSessionId::create({1, 2, 3}).value(),
      .attempt_id = home::HomeAttemptId::create({4, 5, 6}).value(),
      .tunnel_ipv6 = address("fd3a:51c8:92b4::5"),
      .tunnel_ip = address("10.77.0.5"),
      .directory_available = false,
  };
}

}  // namespace mesh_vpn::packet::testing
