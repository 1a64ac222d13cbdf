#pragma once
// The host's file descriptors and the devices' share of them. Every flow a device opens
// through the gateway or its Home forwarder costs the host one descriptor; the flows of all
// devices together may hold the descriptor limit less a reserve, which stays for what the
// host needs besides them (its relay connections, the administration page, DNS, files), so
// that no device can take the descriptors the others' admission and the host itself need.

#include <cstdint>
#include <optional>

#include "platform/runtime/semaphore.hpp"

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

// The process's one gate of flow descriptors, sized at its first use from the soft limit
// then in force (the program raises the limit before). Copies share the permits.
platform::runtime::Semaphore flow_descriptors();

// One descriptor for a flow's host socket, or nothing (with a rate-limited warning) when the
// devices' share is taken.
std::optional<platform::runtime::SemaphorePermit> take_flow_descriptor(
    const platform::runtime::Semaphore& gate);

}  // namespace mesh_vpn::userspace_gateway::host_descriptors
