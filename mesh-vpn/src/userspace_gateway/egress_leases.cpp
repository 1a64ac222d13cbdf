/*
 * Gives each client lease its egress state, with accounts that draw on the gateway's shared TCP,
 * UDP, DNS and descriptor capacity. EgressLeases owns one gate per resource, and `of` opens an
 * account at each for the device's tunnel address. Repeated calls for a live lease return the same
 * EgressLease, so its flows are counted together. The table refers to leases weakly and drops the
 * entries of ended ones in occasional sweeps.
 */
#include "userspace_gateway/egress_leases.hpp"

#include <algorithm>
#include <utility>

namespace mesh_vpn::userspace_gateway {

namespace egress_leases_detail {

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";
constexpr std::size_t FIRST_SWEEP = 64;

// A function and not a constant like the two gates below, because waits_at_share is known only at
// run time.
fair_share::GateOptions tcp_gate(std::size_t waits_at_share) {
  return {
      .refused_line = "device holds as many of the gateway's TCP connections as it may; flow refused",
      .recalled_line =
          "device holds more than its fair share of the gateway's TCP connections while another waits; "
          "its newest flow ends",
      .orphan_line =
          "device holds more than its fair share of the gateway's TCP connections while another waits; "
          "its oldest orphan (a connection whose flow ended) is reset for the other device's flow",
      .reclaimed_line =
          "none of the gateway's TCP connections is free for a device's new flow; its oldest orphan (a "
          "connection whose flow ended) is reset for its new flow",
      .unopened_line =
          "device's TCP connection at the gateway whose handshake has not completed (its SYN answered, "
          "no ACK come) gives its place to a new flow and is reset",
      .waits_at_share = waits_at_share,
  };
}

// Their refusals are the dispatcher's own capacity lines.
constexpr fair_share::GateOptions UDP_GATE{
    .recalled_line =
        "device holds more than its fair share of UDP sessions while another waits; its session idle longest ends",
    .replaced_line = "device holds its fair share of UDP sessions; its session idle longest that is not a live "
                     "two-way exchange ends for its new one",
    .waited_line = "device waited in vain for a UDP session place that other devices hold; its new session ends",
};
constexpr fair_share::GateOptions DNS_GATE{
    .recalled_line = "device holds more than its fair share of DNS queries while another waits; its newest query ends",
    .waited_line = "device waited in vain for a DNS query place that other devices hold; its query is dropped",
};

}  // namespace egress_leases_detail

// TCP account, descriptors and cancellation go into one shared LeaseFlows, while the UDP and DNS
// accounts stay in the lease itself.
EgressLease::EgressLease(fair_share::Account tcp, fair_share::Account udp, fair_share::Account dns,
                         host_descriptors::DescriptorAccount descriptors, platform::runtime::CancellationToken cancel,
                         platform::net::IpAddr device)
    : flows(std::make_shared<LeaseFlows>(std::move(tcp), std::move(descriptors), std::move(cancel),
                                         egress_leases_detail::LOG_TARGET, device)),
      udp_sessions(std::move(udp)),
      dns_queries(std::move(dns)) {}

EgressLeases::EgressLeases(host_descriptors::DescriptorGate descriptors, EgressPlaces places,
                           platform::runtime::CancellationToken cancel)
    : descriptors_(std::move(descriptors)),
      tcp_(places.tcp_connections, egress_leases_detail::tcp_gate(places.tcp_waits_at_share)),
      udp_(places.udp_sessions, egress_leases_detail::UDP_GATE),
      dns_(places.dns_queries, egress_leases_detail::DNS_GATE),
      cancel_(std::move(cancel)),
      sweep_at_(egress_leases_detail::FIRST_SWEEP) {}

std::shared_ptr<EgressLease> EgressLeases::of(const admission::ClientLeaseHandle& lease) {
  const std::lock_guard hold(lock_);
  Entry& entry = entries_[lease.get()];
  // The key is a raw pointer, and a new lease may be allocated at the address of an ended one.
  // Comparing the locked weak reference with `lease` tells them apart, so a new lease never
  // inherits the old one's state.
  if (entry.state && entry.lease.lock() == lease) return entry.state;
  const platform::net::IpAddr device = lease->lease().tunnel_ipv4;
  auto state = std::make_shared<EgressLease>(tcp_.account(device), udp_.account(device), dns_.account(device),
                                             descriptors_.account(device), cancel_, device);
  entry = Entry{lease, state};
  // Runs after the entry is filled in, since a still empty entry would count as expired and be
  // erased. The caller's handle keeps the new lease alive through the sweep.
  if (entries_.size() >= sweep_at_) {
    std::erase_if(entries_, [](const auto& item) { return item.second.lease.expired(); });
    // Waiting until the table has doubled keeps the cost of sweeping small per new lease. If 50
    // entries survive, the next sweep comes at 100; if 10 survive, at 64.
    sweep_at_ = std::max(egress_leases_detail::FIRST_SWEEP, 2 * entries_.size());
  }
  return state;
}

}  // namespace mesh_vpn::userspace_gateway
