#pragma once
// Readers of the kernel's rtnetlink messages (RFC 3549): whether a notification tells of an
// interface or address change, and the records of link, address and route dumps. Lengths
// are checked before every read; whatever does not parse is skipped or refused, never
// trusted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mesh_vpn/home_setup/interfaces.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home_setup::netlink {

// Operational states of a link (RFC 2863 ifOperStatus, as IFLA_OPERSTATE gives them).
inline constexpr std::uint8_t OPERSTATE_UNKNOWN = 0;
inline constexpr std::uint8_t OPERSTATE_UP = 6;

// At most this many records are read from one dump.
inline constexpr std::size_t DUMP_RECORDS_MAX = 65'536;

// Whether a datagram from the change socket holds at least one whole link or address
// message (new or deleted). Route, multicast and malformed messages are not changes.
bool is_interface_change(std::span<const std::uint8_t> datagram);

struct LinkRecord {
  std::uint32_t index = 0;
  std::string name;
  std::uint16_t hardware_type = 0;  // ARPHRD_*
  std::uint32_t flags = 0;          // IFF_*
  std::uint8_t operstate = 0;       // IF_OPER_*
  std::optional<HardwareAddress> hardware_address;  // only a 6-byte address
  std::string kind;                 // the link kind ("veth", "dummy"), empty for a device
};

struct AddressRecord {
  std::uint32_t index = 0;
  platform::net::IpAddr address;
  std::uint8_t prefix = 0;
};

// A default route of the main table.
struct DefaultRoute {
  std::uint32_t interface_index = 0;
  std::uint32_t priority = 0;
  platform::net::IpFamily family = platform::net::IpFamily::V4;
};

struct DumpRecords {
  std::vector<LinkRecord> links;
  std::vector<AddressRecord> addresses;
  std::vector<DefaultRoute> default_routes;
  std::size_t size() const { return links.size() + addresses.size() + default_routes.size(); }
};

enum class DumpProgress : std::uint8_t { More, Done };

// Reads one datagram of a dump answering request `sequence`, appending its records. Done
// at the end of the dump; an error text for a refused request ("Operation not permitted"),
// a malformed datagram ("netlink reply is malformed") or a dump above the record bound
// ("netlink reply exceeded its bound").
std::expected<DumpProgress, std::string> read_dump_datagram(std::span<const std::uint8_t> datagram,
                                                            std::uint32_t sequence, DumpRecords& records);

}  // namespace mesh_vpn::home_setup::netlink
