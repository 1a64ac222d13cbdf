#pragma once
// One Home device's question for the address of a name under "local", asked once by
// multicast DNS on the lease's home interface over IPv4 and IPv6 at once. The first answer
// that comes from an approved home source and carries a usable address for the question
// becomes the device's response; after 2 s there is none. Everything waits under the
// device's live Home authorization.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/address_ranges.hpp"
#include "mesh_vpn/home_setup/mdns_scope.hpp"
#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {

inline constexpr platform::Duration QUERY_TIMEOUT = std::chrono::seconds(2);
inline constexpr std::size_t EXCHANGE_DATAGRAMS_MAX = 64;
inline constexpr std::size_t MDNS_DATAGRAM_MAX = 4096;
inline constexpr std::uint16_t MDNS_PORT = 5353;

// A socket address with its IPv6 scope (0 for IPv4, and for IPv6 addresses without one).
struct MdnsEndpoint {
  platform::net::IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;
};

// Which sources may answer: port 5353, and an address inside the approved networks, or a
// link-local IPv6 address on the home interface itself. Never an unspecified or multicast
// address.
class AnswerSourceFilter {
 public:
  AnswerSourceFilter(home::AddressRanges ranges, home_setup::HomeMdnsInterface interface)
      : ranges_(std::move(ranges)), interface_(std::move(interface)) {}
  bool accepts(const MdnsEndpoint& source) const;

 private:
  home::AddressRanges ranges_;
  home_setup::HomeMdnsInterface interface_;
};

using DeviceResponse = std::vector<std::uint8_t>;

// The multicast question for the device's one "local" address question: the device's ID,
// the question in lower case, nothing else (no RD, no EDNS, the unicast-response bit clear).
std::vector<std::uint8_t> multicast_question(std::uint16_t id, const userspace_stack::dns_message::DnsQuestion& question);

// Sends the device's question once to `group` on `socket`, then reads answers until one
// gives the device a response; a datagram above 4,096 bytes, from a refused source or
// without a usable answer is skipped and counts against the limit of 64. Errors: Protocol
// "Home multicast DNS requires a local address question", "Home multicast DNS datagram
// limit reached", Io for a failed send or receive. Everything given must outlive the task.
platform::runtime::Task<VpnResult<DeviceResponse>> exchange(platform::runtime::AsyncFd& socket, MdnsEndpoint group,
                                                            platform::ByteView query,
                                                            const AnswerSourceFilter& filter);

// The device's response, or none when no answer came within 2 s. Errors: Security "Home
// multicast DNS scope is unavailable", "... interface requires review: <why>", "... has no
// selected interface address", "... interface changed"; State "Home multicast DNS query was
// cancelled"; the last error of the exchanges when all failed; the live wait's errors.
// `authorization` and `query` must outlive the task.
platform::runtime::Task<VpnResult<std::optional<DeviceResponse>>> query(const home_dns::DnsAuthorization& authorization,
                                                                        platform::ByteView query,
                                                                        platform::runtime::CancellationToken cancellation);

}  // namespace mesh_vpn::userspace_gateway::home_mdns
