#pragma once
// The shared gateway's host-side state of each device's egress flows: one EgressLease per
// admission lease, found by the lease and kept as long as the lease lives, shared by the
// device's TCP and UDP flows. Its lines are limited per lease whether or not the device has
// a flow, and its places are its fair share of what the gateway's devices share: while
// another device wants them, one device holds at most its fair share of the TCP connections
// the gateway carries, of the UDP session table and of the DNS queries in progress.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "admission/leases.hpp"
#include "platform/runtime/cancellation.hpp"
#include "userspace_gateway/fair_share.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/lease_connections.hpp"
#include "userspace_gateway/lease_flows.hpp"

namespace mesh_vpn::userspace_gateway {

inline constexpr std::size_t UDP_SESSION_LIMIT = 512;
inline constexpr std::size_t DNS_QUERY_LIMIT = 32;

// What the gateway's devices share: how many of each.
struct EgressPlaces {
  std::size_t tcp_connections = 0;  // the TCP ceiling
  std::size_t udp_sessions = UDP_SESSION_LIMIT;
  std::size_t dns_queries = DNS_QUERY_LIMIT;
  // TCP flows of a device that holds its fair share (all of it, when alone) that may wait for a
  // place of their own (while no other device waits, or for its own orphans to end); the others
  // are refused.
  std::size_t tcp_waits_at_share = 0;
};

// One device's egress state.
struct EgressLease {
  EgressLease(fair_share::Account tcp, fair_share::Account udp, fair_share::Account dns,
              host_descriptors::DescriptorAccount descriptors, platform::runtime::CancellationToken cancel,
              platform::net::IpAddr device);

  // Its TCP flows, whose places are its share of the gateway's TCP connections; its lines.
  std::shared_ptr<LeaseFlows> flows;
  const fair_share::Account udp_sessions;
  const fair_share::Account dns_queries;
  // Its device's TCP connections in the gateway's stack, reset once the lease ends
  // (lease_end), and whether a task watches for that end yet.
  LeaseConnections tcp_connections;
  std::atomic<bool> lease_end_watched{false};
};

class EgressLeases {
 public:
  // `cancel`: the gateway's token.
  EgressLeases(host_descriptors::DescriptorGate descriptors, EgressPlaces places,
               platform::runtime::CancellationToken cancel);
  EgressLeases(const EgressLeases&) = delete;
  EgressLeases& operator=(const EgressLeases&) = delete;

  // The state of `lease`, made at its first flow.
  std::shared_ptr<EgressLease> of(const admission::ClientLeaseHandle& lease);

 private:
  struct Entry {
    std::weak_ptr<admission::LeaseEntry> lease;  // an entry freed and made anew is another lease
    std::shared_ptr<EgressLease> state;
  };

  const host_descriptors::DescriptorGate descriptors_;
  const fair_share::Gate tcp_;
  const fair_share::Gate udp_;
  const fair_share::Gate dns_;
  const platform::runtime::CancellationToken cancel_;
  std::mutex lock_;
  std::unordered_map<const admission::LeaseEntry*, Entry> entries_;
  std::size_t sweep_at_;  // the table's size at which entries of ended leases are dropped
};

}  // namespace mesh_vpn::userspace_gateway
