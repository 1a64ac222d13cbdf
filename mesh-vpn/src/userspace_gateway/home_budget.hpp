#pragma once
// The one memory budget of Home forwarding. Every admitted Home device has a user-space
// stack of its own and the host opens sockets for its flows; all of that lives in this
// process, so the budget, sized once from physical memory (a quarter of it is usable),
// bounds how many lease stacks, UDP flows and DNS tasks may exist. Every admitted unit holds
// a permit that carries what it took and gives it back when it is destroyed, whichever way
// its owner ends (done, failed or cancelled). Nothing waits: a reservation that does not fit
// fails at once and the caller refuses what asked for it.
//
// Memory is counted in fixed worst-case sizes per unit, never measured.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "mesh_vpn/error.hpp"
#include "netstack_brastack/stack.hpp"
#include "netstack_brastack/tcp/socket_pool.hpp"

namespace mesh_vpn::userspace_gateway::home_budget {

inline constexpr std::uint64_t SLOT_UNIT_BYTES = 65'831;
inline constexpr std::uint64_t UDP_FLOW_RESERVATION_BYTES = 66 * SLOT_UNIT_BYTES;
inline constexpr std::uint64_t FIXED_STACK_RESERVATION_BYTES = 99 * SLOT_UNIT_BYTES + 65'536;
// What the callers reserve per Home DNS query over UDP, over TCP, and per passive observer.
inline constexpr std::uint64_t DNS_QUERY_RESERVATION_BYTES = 33'376;
inline constexpr std::uint64_t DNS_STREAM_QUERY_RESERVATION_BYTES = 279'116;
inline constexpr std::uint64_t DNS_OBSERVER_RESERVATION_BYTES = 143'362;

inline constexpr std::uint64_t STACKS_MAX = 16;
inline constexpr std::uint64_t TCP_SOCKETS_PER_STACK = 16;
inline constexpr std::uint64_t CHANNEL_SLOTS_PER_STACK = 32;
inline constexpr std::uint64_t CHANNEL_SLOTS_MAX = 512;
inline constexpr std::uint64_t UDP_FLOWS_MAX = 512;
inline constexpr std::uint64_t DNS_QUERIES_PER_LEASE = 32;
inline constexpr std::uint64_t DNS_QUERIES_MAX = 128;
inline constexpr std::uint64_t DNS_STREAM_QUERIES_PER_LEASE = 8;
inline constexpr std::uint64_t DNS_STREAM_QUERIES_MAX = 32;
inline constexpr std::uint64_t DNS_OBSERVERS_PER_LEASE = 4;
inline constexpr std::uint64_t DNS_OBSERVERS_MAX = 16;
inline constexpr std::uint64_t OBSERVED_QUERIES_MAX = 256;

// Every DNS task at once, the room for the smallest useful set of UDP flows, and the most
// UDP flows could ever need.
inline constexpr std::uint64_t DNS_RESERVE_BYTES = DNS_QUERIES_MAX * DNS_QUERY_RESERVATION_BYTES +
                                                   DNS_STREAM_QUERIES_MAX * DNS_STREAM_QUERY_RESERVATION_BYTES +
                                                   DNS_OBSERVERS_MAX * DNS_OBSERVER_RESERVATION_BYTES;
inline constexpr std::uint64_t UDP_FLOOR_BYTES = 4 * UDP_FLOW_RESERVATION_BYTES;
inline constexpr std::uint64_t UDP_CEILING_BYTES = UDP_FLOWS_MAX * UDP_FLOW_RESERVATION_BYTES;
static_assert(UDP_FLOW_RESERVATION_BYTES == 4'344'846 && FIXED_STACK_RESERVATION_BYTES == 6'582'805);
static_assert(DNS_RESERVE_BYTES == 15'497'632 && UDP_CEILING_BYTES == 2'224'561'152);

// What the service sizes the budget with (gateway slots and fixed gateway bytes).
inline constexpr std::size_t SERVICE_GATEWAY_SLOTS = 513;
inline constexpr std::size_t SERVICE_GATEWAY_FIXED_BYTES = 149'120;

// The counters of one device, shared by its stack lease and every flow permit it holds;
// read and changed only under the budget's lock.
struct LeaseUsage {
  std::uint64_t udp_flows = 0;
  std::uint64_t dns_queries = 0;
  std::uint64_t dns_stream_queries = 0;
  std::uint64_t dns_observers = 0;
  friend bool operator==(const LeaseUsage&, const LeaseUsage&) = default;
};

struct GatewayResourceUsage {
  std::uint64_t stacks = 0;
  std::uint64_t channels = 0;
  std::uint64_t tcp_flows = 0;  // the pool's sockets, set at creation
  std::uint64_t udp_flows = 0;
  std::uint64_t dns_queries = 0;
  std::uint64_t dns_stream_queries = 0;
  std::uint64_t dns_observers = 0;
  std::uint64_t observed_queries = 0;
  std::uint64_t memory = 0;  // bytes held, from the pool's TCP flows and the gateway at creation
  friend bool operator==(const GatewayResourceUsage&, const GatewayResourceUsage&) = default;
};

class StackResourceLease;

// What a permit is for; the per-device kinds carry the device's counters.
class ResourceKind {
 public:
  enum class Tag : std::uint8_t { Stack, UdpFlow, DnsQuery, DnsStreamQuery, DnsObserver, ObservedQuery };

  static ResourceKind stack() { return ResourceKind(Tag::Stack, nullptr); }
  static ResourceKind udp_flow(const StackResourceLease& lease);
  // A UDP flow in the place of the device's own flow that gave way to it and is ending: the
  // device may hold it beside the flows still ending, up to twice its share.
  static ResourceKind udp_flow_given_way(const StackResourceLease& lease);
  static ResourceKind dns_query(const StackResourceLease& lease);
  static ResourceKind dns_stream_query(const StackResourceLease& lease);
  static ResourceKind dns_observer(const StackResourceLease& lease);
  static ResourceKind observed_query() { return ResourceKind(Tag::ObservedQuery, nullptr); }

  Tag tag() const noexcept { return tag_; }
  bool given_way() const noexcept { return given_way_; }
  // The device's counters (UdpFlow, DnsQuery, DnsStreamQuery and DnsObserver only).
  const std::shared_ptr<LeaseUsage>& lease_usage() const noexcept { return usage_; }

 private:
  ResourceKind(Tag tag, std::shared_ptr<LeaseUsage> usage, bool given_way = false)
      : tag_(tag), usage_(std::move(usage)), given_way_(given_way) {}

  Tag tag_;
  std::shared_ptr<LeaseUsage> usage_;
  bool given_way_;
};

struct BudgetInner;

// What one admitted unit took; destroying it gives exactly that back.
class ResourcePermit {
 public:
  ResourcePermit(ResourcePermit&& other) noexcept = default;
  ResourcePermit& operator=(ResourcePermit&& other) noexcept;
  ResourcePermit(const ResourcePermit&) = delete;
  ResourcePermit& operator=(const ResourcePermit&) = delete;
  ~ResourcePermit() { release(); }

  const ResourceKind& kind() const noexcept { return kind_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  friend class GatewayResourceBudget;
  friend class StackResourceLease;
  ResourcePermit(ResourceKind kind, std::shared_ptr<BudgetInner> budget, std::uint64_t bytes)
      : kind_(std::move(kind)), budget_(std::move(budget)), bytes_(bytes) {}
  void release() noexcept;

  ResourceKind kind_;
  std::shared_ptr<BudgetInner> budget_;  // none once moved from
  std::uint64_t bytes_ = 0;
};

// A flow's permit (a UDP session, a pending DNS query, an observer, an observed query),
// held for the flow's lifetime.
class FlowReservation {
 public:
  explicit FlowReservation(ResourcePermit permit) noexcept : permit_(std::move(permit)) {}
  const ResourcePermit& permit() const noexcept { return permit_; }

 private:
  ResourcePermit permit_;
};

// A lease stack's permit and its device's counters, shared by the stack and its forwarders;
// the stack permit goes back when the last of them lets go.
class StackResourceLease {
 public:
  StackResourceLease(ResourcePermit permit, std::shared_ptr<LeaseUsage> usage)
      : permit_(std::move(permit)), usage_(std::move(usage)) {}

  const ResourcePermit& permit() const noexcept { return permit_; }
  const std::shared_ptr<LeaseUsage>& usage_handle() const noexcept { return usage_; }
  // The device's counters now, read under the budget's lock.
  LeaseUsage usage() const;

 private:
  ResourcePermit permit_;
  std::shared_ptr<LeaseUsage> usage_;
};

// The builder of a lease's stack, set up for Home forwarding, and the stack's resource lease,
// which the stack and its forwarders keep.
struct LeaseStackBuilder {
  netstack_brastack::stack::StackBuilder builder;
  std::shared_ptr<const StackResourceLease> resources;
};

// A stack permit and a socket lease taken for one admission. Destroyed unused, it gives both
// back.
class StackReservation {
 public:
  StackReservation(ResourcePermit permit, netstack_brastack::tcp::socket_pool::TcpSocketLease tcp_lease,
                   std::uint16_t mtu)
      : permit_(std::move(permit)), tcp_lease_(std::move(tcp_lease)), mtu_(mtu) {}
  // A moved-from reservation holds nothing and counts as consumed.
  StackReservation(StackReservation&& other) noexcept
      : permit_(std::exchange(other.permit_, std::nullopt)),
        tcp_lease_(std::exchange(other.tcp_lease_, std::nullopt)),
        mtu_(other.mtu_) {}
  StackReservation& operator=(StackReservation&& other) noexcept {
    permit_ = std::exchange(other.permit_, std::nullopt);
    tcp_lease_ = std::exchange(other.tcp_lease_, std::nullopt);
    mtu_ = other.mtu_;
    return *this;
  }

  std::uint16_t mtu() const noexcept { return mtu_; }

  // The stack builder with the reservation's socket lease and MTU, and a fresh resource lease
  // holding its permit; VpnError::State "Home stack reservation was already consumed".
  std::expected<LeaseStackBuilder, VpnError> into_builder() &&;

 private:
  std::optional<ResourcePermit> permit_;
  std::optional<netstack_brastack::tcp::socket_pool::TcpSocketLease> tcp_lease_;
  std::uint16_t mtu_ = 0;
};

// The refusal of a UDP flow beyond the device's share.
VpnError lease_udp_share_exhausted();

namespace reservations {

// A device's share of the UDP flows: a quarter of them, 128 from 512 on;
// VpnError::State "Home forwarding capacity calculation overflow" below 4.
std::expected<std::uint64_t, VpnError> udp_flows_per_lease(std::uint64_t udp_total);
// One lease stack with its 16 TCP flows (29,161,365).
std::expected<std::uint64_t, VpnError> stack_reservation_bytes();

}  // namespace reservations

// The fixed sizes, read without the lock, and the usage under it.
struct BudgetInner {
  BudgetInner(std::uint64_t udp_flow_limit, std::uint64_t udp_flows_per_lease, std::uint64_t memory_limit,
              std::uint64_t tcp_sockets, netstack_brastack::tcp::socket_pool::TcpSocketPool tcp_pool,
              GatewayResourceUsage usage)
      : udp_flow_limit(udp_flow_limit),
        udp_flows_per_lease(udp_flows_per_lease),
        memory_limit(memory_limit),
        tcp_sockets(tcp_sockets),
        tcp_pool(std::move(tcp_pool)),
        usage(usage) {}

  const std::uint64_t udp_flow_limit;
  const std::uint64_t udp_flows_per_lease;
  const std::uint64_t memory_limit;
  const std::uint64_t tcp_sockets;
  const netstack_brastack::tcp::socket_pool::TcpSocketPool tcp_pool;
  std::mutex lock;  // over `usage` and, by convention, every LeaseUsage of this budget
  GatewayResourceUsage usage;
};

// A cheap handle; copies share one budget. Every refusal is VpnError::State with a fixed text
// and leaves the counters as they were.
class GatewayResourceBudget {
 public:
  // Sized from `physical_memory`; the service passes SERVICE_GATEWAY_SLOTS and
  // SERVICE_GATEWAY_FIXED_BYTES. Fails when a quarter of the memory cannot hold one lease
  // stack, the gateway, every DNS task and four UDP flows.
  static std::expected<GatewayResourceBudget, VpnError> create(std::size_t gateway_slots,
                                                               std::size_t gateway_fixed_bytes,
                                                               std::uint64_t physical_memory);

  // A stack permit and a lease of the shared socket pool for one admission.
  std::expected<StackReservation, VpnError> try_reserve_stack(std::uint16_t mtu) const;
  // A permit of a flow kind for `bytes`, within the device's share and the global limits.
  std::expected<FlowReservation, VpnError> try_reserve_flow(ResourceKind kind, std::uint64_t bytes) const;

  std::uint64_t udp_flow_limit() const noexcept { return inner_->udp_flow_limit; }
  std::uint64_t udp_flows_per_lease() const noexcept { return inner_->udp_flows_per_lease; }
  std::uint64_t memory_limit() const noexcept { return inner_->memory_limit; }
  std::uint64_t tcp_sockets() const noexcept { return inner_->tcp_sockets; }
  std::uint64_t stack_limit() const noexcept { return inner_->tcp_sockets / TCP_SOCKETS_PER_STACK; }
  const netstack_brastack::tcp::socket_pool::TcpSocketPool& tcp_pool() const noexcept { return inner_->tcp_pool; }
  // The counters now, read under the lock.
  GatewayResourceUsage usage() const;

 private:
  friend struct HomeBudgetTestAccess;  // the accounting tests' way to corrupt the counters
  explicit GatewayResourceBudget(std::shared_ptr<BudgetInner> inner) noexcept : inner_(std::move(inner)) {}

  std::shared_ptr<BudgetInner> inner_;
};

}  // namespace mesh_vpn::userspace_gateway::home_budget
