// Every packet of the tunnel, from any device, is parsed and its flow key taken; a Home
// session's packets are then held to the device's admission. The first input byte chooses
// the admission (strict home DNS, current network, host fallback), the direction and the
// MTU, and whether the IPv4 checksum and the declared lengths are repaired first, so that the
// rules behind them are reached; the rest is the packet.
//
// Oracles: nothing crashes or reads out of bounds; every refusal is a packet error with one
// of the fixed texts; an accepted packet's addresses and lengths are those of its bytes; a
// multicast destination passes only as an mDNS query; and where Home validation accepts a
// packet, its summary agrees with the flow key, which reads the same headers its own way.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "../tests/packet/packet_fixtures.hpp"
#include "packet/home.hpp"
#include "packet/ip_packet.hpp"

namespace ip_packet_fuzz {

using mesh_vpn::home::HomeAdmission;
using mesh_vpn::home::HomeDnsPolicyKind;
using platform::net::IpAddr;

[[noreturn]] void oracle_failed() { __builtin_trap(); }

std::uint16_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return mesh_vpn::packet::testing::get_u16(bytes, at);
}

// Sets the declared length to the true one and, for IPv4, the header checksum over as much
// of the declared header as there is.
void repair(std::vector<std::uint8_t>& packet) {
  namespace fixtures = mesh_vpn::packet::testing;
  if (packet.empty()) return;
  const unsigned version = packet[0] >> 4;
  if (version == 6 && packet.size() >= 40) fixtures::put_u16(packet, 4, static_cast<std::uint16_t>(packet.size() - 40));
  if (version != 4 || packet.size() < 20) return;
  fixtures::put_u16(packet, 2, static_cast<std::uint16_t>(packet.size()));
  fixtures::refresh_ipv4_checksum(packet);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_parse_text(std::string_view text) {
  constexpr std::string_view FIXED[] = {
      "unknown IP version",
      "IPv4 packet is shorter than its header",
      "invalid IPv4 header length",
      "declared IPv4 length does not match packet length",
      "invalid IPv4 header checksum",
      "IPv6 packet is shorter than its header",
      "declared IPv6 length does not match packet length",
  };
  return std::find(std::begin(FIXED), std::end(FIXED), text) != std::end(FIXED) || starts_with(text, "length ") ||
         starts_with(text, "invalid source address ") || starts_with(text, "invalid destination address ");
}

bool is_home_text(std::string_view text) {
  constexpr std::string_view FIXED[] = {
      "Home packet has an incorrect tunnel address",
      "Home packet targets a reserved address",
      "Home packet is outside its admitted routes",
      "Home IP header is invalid",
      "Home IPv4 fragments and options are unsupported",
      "Home transport header is truncated",
      "Home TCP header is invalid",
      "Home UDP length is invalid",
      "Home transport protocol or IPv6 extension is unsupported",
      "Home virtual endpoint permits only DNS and IPv4 host access",
      "Home host access cannot open connections to this device",
      "Home discovery traffic is unsupported",
      "Home DNS must use the admitted virtual endpoint",
  };
  return std::find(std::begin(FIXED), std::end(FIXED), text) != std::end(FIXED);
}

bool is_multicast(IpAddr address) {
  const std::uint8_t first = address.bytes()[0];
  return address.is_v4() ? first >= 224 && first <= 239 : first == 0xff;
}

const HomeAdmission& admission(unsigned choice) {
  using mesh_vpn::packet::testing::home_admission;
  static const std::array<HomeAdmission, 3> admissions = {home_admission(HomeDnsPolicyKind::StrictHome),
                                                          home_admission(HomeDnsPolicyKind::CurrentNetwork),
                                                          home_admission(HomeDnsPolicyKind::HostFallback)};
  return admissions[choice % admissions.size()];
}

void check_parsed(const mesh_vpn::packet::IpPacket& packet, const std::vector<std::uint8_t>& bytes,
                  std::uint16_t mtu) {
  if (packet.length() != bytes.size() || packet.bytes().data() != bytes.data() || bytes.size() > mtu) {
    oracle_failed();
  }
  const IpAddr source = packet.source();
  const IpAddr destination = packet.destination();
  if (source.family() != destination.family()) oracle_failed();
  const bool v4 = (bytes[0] >> 4) == 4;
  if (v4 != source.is_v4()) oracle_failed();
  const std::size_t at = v4 ? 12 : 8;
  const std::size_t width = v4 ? 4 : 16;
  if (!std::equal(source.bytes().begin(), source.bytes().end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)) ||
      !std::equal(destination.bytes().begin(), destination.bytes().end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + width))) {
    oracle_failed();
  }
  if (v4 ? word(bytes, 2) != bytes.size() : word(bytes, 4) + 40u != bytes.size()) oracle_failed();
  if (is_multicast(source)) oracle_failed();
  if (is_multicast(destination) && !mesh_vpn::packet::is_mdns_query(bytes, destination)) oracle_failed();

  const auto flow = packet.queue_flow();
  if (flow.source != source || flow.destination != destination || !flow.protocol) oracle_failed();
  if (flow.ports && *flow.protocol != 6 && *flow.protocol != 17) oracle_failed();
}

void check_home(const mesh_vpn::packet::IpPacket& packet, const HomeAdmission& held, bool to_device) {
  auto summary = mesh_vpn::packet::home::validate_home_packet_checked(packet, held, to_device);
  if (!summary) {
    if (summary.error().kind() != mesh_vpn::VpnError::Kind::Packet || !is_home_text(summary.error().text())) {
      oracle_failed();
    }
    return;
  }
  const IpAddr device = to_device ? packet.destination() : packet.source();
  if (device != held.tunnel_ip && device != held.tunnel_ipv6) oracle_failed();
  const std::uint8_t protocol = summary->protocol;
  if (protocol != 1 && protocol != 6 && protocol != 17 && protocol != 58) oracle_failed();
  if (summary->ports.has_value() != (protocol == 6 || protocol == 17)) oracle_failed();
  if (summary->opens_connection && protocol != 1 && protocol != 6) oracle_failed();
  // Without options, fragments or extension headers both readers see the same ports.
  const auto flow = packet.queue_flow();
  if (flow.protocol != protocol || flow.ports != summary->ports) oracle_failed();
}

}  // namespace ip_packet_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ip_packet_fuzz;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if ((control & 0x10) != 0) repair(bytes);
  const std::uint16_t mtu = (control & 0x08) != 0 ? 1280 : 65535;

  auto packet = mesh_vpn::packet::IpPacket::parse(bytes, mtu);
  if (!packet) {
    if (packet.error().kind() != mesh_vpn::VpnError::Kind::Packet || !is_parse_text(packet.error().text())) {
      oracle_failed();
    }
    return 0;
  }
  check_parsed(*packet, bytes, mtu);
  check_home(*packet, admission(control & 0x03), (control & 0x04) != 0);
  return 0;
}
