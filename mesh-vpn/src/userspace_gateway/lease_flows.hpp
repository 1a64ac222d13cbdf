#pragma once
// What the flows of one lease share on the host side: the places of its host connections (how
// many it may hold at once), its account at the devices' descriptor gate, the token that ends
// them, and the limits of the lines its device can cause. The limits are the lease's own, so
// that one device's flood of lines never hides another device's.

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/log.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/fair_share.hpp"
#include "userspace_gateway/host_descriptors.hpp"

namespace mesh_vpn::userspace_gateway {

// A device causes these lines at will: each kind comes at most once a second per lease.
inline constexpr auto LEASE_LINE_INTERVAL = std::chrono::seconds(1);

struct LeaseLines {
  platform::log::RateLimit refused{LEASE_LINE_INTERVAL};   // a destination, flow or query refused
  platform::log::RateLimit connect{LEASE_LINE_INTERVAL};   // a host connection failed or timed out
  platform::log::RateLimit ended{LEASE_LINE_INTERVAL};     // a flow ended with an error
  platform::log::RateLimit waits{LEASE_LINE_INTERVAL};     // a flow waits for a place
  platform::log::RateLimit capacity{LEASE_LINE_INTERVAL};  // a capacity is reached
  platform::log::RateLimit queue{LEASE_LINE_INTERVAL};     // a flow's queue is full
  platform::log::RateLimit given_up{LEASE_LINE_INTERVAL};  // a flow ended by a limit of the host's
};

// A lease without places of its own.
inline constexpr std::size_t NO_PLACES = 0;

// The place of one host connection: one of the lease's own, or one of the places its device
// shares fairly with the other devices (asked back while another device waits). It stays
// with the device's connection until the stack's socket ends (flow_driver).
struct LeasePlace {
  platform::runtime::SemaphorePermit own;
  fair_share::Permit shared;
};

struct LeaseFlows {
  // Places of its own (a Home lease: as many as its stack may hold connections).
  LeaseFlows(std::size_t place_count, host_descriptors::DescriptorAccount account,
             platform::runtime::CancellationToken token, const char* target, platform::net::IpAddr owner)
      : place_bound(place_count),
        places(place_count),
        descriptors(std::move(account)),
        cancel(std::move(token)),
        log_target(target),
        device(owner) {}
  // Places shared fairly with other devices (the shared gateway's TCP connections).
  LeaseFlows(fair_share::Account places_shared, host_descriptors::DescriptorAccount account,
             platform::runtime::CancellationToken token, const char* target, platform::net::IpAddr owner)
      : LeaseFlows(NO_PLACES, std::move(account), std::move(token), target, owner) {
    shared_places.emplace(std::move(places_shared));
  }
  LeaseFlows(const LeaseFlows&) = delete;
  LeaseFlows& operator=(const LeaseFlows&) = delete;

  // A place for one more host connection: at once, or after a wait while the lease's flows
  // hold all of its own, or while its device waits for its fair share; nothing when its device
  // holds all the shared places it may. No place at all for a lease without places. `opening`
  // says whether the flow's device connection is still opening (fair_share::Account::take).
  platform::runtime::Task<std::optional<LeasePlace>> take_place(fair_share::Opening opening);

  const std::size_t place_bound;              // NO_PLACES: none of its own
  const platform::runtime::Semaphore places;  // one per host connection
  std::optional<fair_share::Account> shared_places;
  const host_descriptors::DescriptorAccount descriptors;
  const platform::runtime::CancellationToken cancel;  // ends every flow of the lease
  const char* const log_target;                       // of the flows' own lines
  const platform::net::IpAddr device;                 // the lease's IPv4 address
  LeaseLines lines;
};

}  // namespace mesh_vpn::userspace_gateway
