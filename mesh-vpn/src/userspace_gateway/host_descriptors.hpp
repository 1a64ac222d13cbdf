#pragma once
// The host's file descriptors and the devices' share of them. Every flow a device opens
// through the gateway or its Home forwarder costs the host descriptors; the flows of all
// devices together may hold the descriptor limit less a reserve, which stays for what the
// host needs besides them (its relay connections, the administration page, DNS, files), so
// that no device can take the descriptors the others' admission and the host itself need.
//
// Within the share, each device (one account per lease) holds at most its fair share while
// another device waits (a fair_share gate): every descriptor its flows hold counts, those of
// its TCP flows, UDP sessions and DNS queries alike; a device over its fair share while
// another waits gives one back, its UDP session idle longest first, else its newest flow; and
// a device at or over its fair share gives its new flow the place of its own UDP session idle
// longest that is not a live two-way exchange.

#include <cstddef>
#include <cstdint>

#include "userspace_gateway/fair_share.hpp"

namespace mesh_vpn::userspace_gateway::host_descriptors {

// What no device's flows may take. The idle host holds about 30 descriptors; the rest is
// room for relay connections, the administration page's connections and the DNS tasks.
inline constexpr std::uint64_t RESERVED_DESCRIPTORS = 256;

// Raises the process's soft descriptor limit to its hard limit (a service's soft limit is
// often 1,024 while the hard one is far higher); the soft limit in force afterwards.
std::uint64_t raise_soft_limit() noexcept;

// The devices' share of a soft limit: the limit less the reserve, or half of a limit too
// small to keep the whole reserve.
std::uint64_t flow_share(std::uint64_t soft_limit) noexcept;

// Descriptors one flow holds, the device's account, and the gate of the devices' share.
using DescriptorPermit = fair_share::Permit;
using DescriptorAccount = fair_share::Account;

class DescriptorGate : public fair_share::Gate {
 public:
  explicit DescriptorGate(std::size_t descriptors);
};

// The process's one gate, sized at its first use from the soft limit then in force (the
// program raises the limit before).
DescriptorGate flow_descriptors();

}  // namespace mesh_vpn::userspace_gateway::host_descriptors
