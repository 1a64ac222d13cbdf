#pragma once
// The packets of the shared gateway's mDNS bridge: a device's multicast question recognised
// in its IP packet, a responder's answer framed as a unicast UDP packet to the device, and
// the unicast DNS answer built from the system resolver's addresses for a ".local" name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::userspace_gateway::mdns {

inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr std::uint8_t ANSWER_HOP_LIMIT = 255;
inline constexpr std::uint32_t LOCAL_ANSWER_TTL = 120;

inline constexpr platform::net::IpAddr MDNS_GROUP_V4 = platform::net::IpAddr::v4(224, 0, 0, 251);
inline constexpr platform::net::IpAddr MDNS_GROUP_V6 = platform::net::IpAddr::v6_groups({0xff02, 0, 0, 0, 0, 0, 0, 0xfb});

struct MdnsQuery {
  std::vector<std::uint8_t> payload;       // the DNS message (12 bytes or more)
  platform::net::SocketAddr source;       // the device's address and port
  platform::net::SocketAddr destination;  // the group of the packet's family, port 5353
  bool ipv6 = false;
};

// A UDP packet to the mDNS group's port 5353 carrying a DNS question (QR clear); nothing for
// any other packet.
std::optional<MdnsQuery> parse_query(platform::ByteView packet);

// The answer as a UDP packet from `responder` port 5353 to `device` (TTL or hop limit 255,
// checksums filled); nothing when the families differ or it would not fit the MTU.
std::optional<std::vector<std::uint8_t>> build_response(const platform::net::IpAddr& responder,
                                                        const platform::net::SocketAddr& device,
                                                        platform::ByteView payload, std::uint16_t mtu);

struct LocalHostQuestion {
  std::string name;              // the labels joined with "." (no trailing dot)
  std::size_t question_end = 0;  // just past the question's type and class
  std::uint16_t qtype = 0;
};

// The one question of a query when it asks, in class IN, for a name whose last label is
// "local" (any case); nothing otherwise (compressed names included).
std::optional<LocalHostQuestion> local_host_question(platform::ByteView query);

// A no-error answer to the question with one A or AAAA record per fitting address (addresses
// in the order given, TTL 120, the name as a pointer to the question); nothing when the
// question does not fit the MTU.
std::optional<std::vector<std::uint8_t>> build_local_dns_response(platform::ByteView query,
                                                                  const LocalHostQuestion& question,
                                                                  const std::vector<platform::net::IpAddr>& addresses,
                                                                  std::uint16_t mtu);

}  // namespace mesh_vpn::userspace_gateway::mdns
