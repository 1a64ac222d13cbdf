/*
 * Sizes the Home forwarding budget once from physical memory, then hands out and takes back shares
 * of it by counting. create() fixes the limits and charges the gateway and the whole TCP pool up
 * front; try_reserve_stack() and try_reserve_flow() then check their limits and raise the counters
 * under one lock, and ResourcePermit::release() lowers them under the same lock. A stack
 * reservation passes through into_builder(), which makes the device's counters that later
 * per-device flow kinds point to. Reservations write counters only after their last check has
 * passed, so a refusal has nothing to undo.
 */
#include "userspace_gateway/home_budget.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "userspace_gateway/tcp_capacity.hpp"

namespace mesh_vpn::userspace_gateway::home_budget {

namespace home_budget_detail {

using Tag = ResourceKind::Tag;

// Named because the share check and lease_udp_share_exhausted() both use it, so the two refusals
// read alike.
constexpr const char* UDP_SHARE_EXHAUSTED = "Home device UDP flow share is exhausted";

constexpr std::string_view LOG_TARGET = "mesh_vpn::userspace_gateway::home_budget";

VpnError capacity_overflow() { return VpnError::state("Home forwarding capacity calculation overflow"); }
// A limit is reached for now; the same request may succeed once some permit has been released,
// unlike one refused with capacity_overflow().
VpnError capacity_busy() { return VpnError::state("Home forwarding capacity is busy"); }

// Checked arithmetic: false when the result leaves the unsigned 64-bit range.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
// On failure the builtins still store the wrapped result in `out`, so the return value must be
// tested before `out` is used. Operands are taken by value, which lets callers pass the same
// variable as input and output.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool subtract(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_sub_overflow(a, b, &out); }

// The kind's global counter.
std::uint64_t* global_counter(GatewayResourceUsage& usage, Tag tag) {
  switch (tag) {
    case Tag::UdpFlow: return &usage.udp_flows;
    case Tag::DnsQuery: return &usage.dns_queries;
    case Tag::DnsStreamQuery: return &usage.dns_stream_queries;
    case Tag::DnsObserver: return &usage.dns_observers;
    case Tag::ObservedQuery: return &usage.observed_queries;
    // Stacks are counted by their own code; the null makes try_reserve_flow() refuse this tag as
    // an invalid flow.
    case Tag::Stack: return nullptr;
  }
  return nullptr;
}

// The kind's counter in the device's usage; none for kinds counted only globally.
std::uint64_t* device_counter(LeaseUsage* usage, Tag tag) {
  if (usage == nullptr) return nullptr;
  switch (tag) {
    case Tag::UdpFlow: return &usage->udp_flows;
    case Tag::DnsQuery: return &usage->dns_queries;
    case Tag::DnsStreamQuery: return &usage->dns_stream_queries;
    case Tag::DnsObserver: return &usage->dns_observers;
    // A null here makes try_reserve_flow() skip the device share and release() touch the global
    // counter alone, as for ObservedQuery.
    default: return nullptr;
  }
}

// The limit over all devices together. The UDP one depends on the memory found at creation, the
// DNS ones are constants.
std::uint64_t global_limit(const BudgetInner& inner, Tag tag) {
  switch (tag) {
    case Tag::UdpFlow: return inner.udp_flow_limit;
    case Tag::DnsQuery: return DNS_QUERIES_MAX;
    case Tag::DnsStreamQuery: return DNS_STREAM_QUERIES_MAX;
    case Tag::DnsObserver: return DNS_OBSERVERS_MAX;
    case Tag::ObservedQuery: return OBSERVED_QUERIES_MAX;
    case Tag::Stack: return 0;
  }
  return 0;
}

// The device's share of the kind and the text of its refusal. Stream queries are refused
// with the text of the DNS query share.
struct DeviceShare {
  std::uint64_t limit;
  const char* exhausted;
};

// Called only for a tag that has a device counter, so the default case stands for DnsObserver
// alone.
DeviceShare device_share(const BudgetInner& inner, Tag tag) {
  switch (tag) {
    case Tag::UdpFlow: return {inner.udp_flows_per_lease, UDP_SHARE_EXHAUSTED};
    case Tag::DnsQuery: return {DNS_QUERIES_PER_LEASE, "Home device DNS query share is exhausted"};
    case Tag::DnsStreamQuery: return {DNS_STREAM_QUERIES_PER_LEASE, "Home device DNS query share is exhausted"};
    default: return {DNS_OBSERVERS_PER_LEASE, "Home device DNS observer share is exhausted"};
  }
}

// The caller must hold the budget's lock. The comparison comes first because an unsigned
// subtraction below zero would wrap to a huge usage, and every later reservation would then be
// refused.
void release_memory(GatewayResourceUsage& usage, std::uint64_t bytes) {
  if (usage.memory < bytes) {
    VLOG_ERROR(LOG_TARGET, "Home memory reservation accounting underflow");
    return;
  }
  usage.memory -= bytes;
}

}  // namespace home_budget_detail

VpnError lease_udp_share_exhausted() { return VpnError::state(home_budget_detail::UDP_SHARE_EXHAUSTED); }

// The kind shares the device's counters, not the stack lease itself: a flow permit that outlives
// the lease can still lower its counter, yet does not keep the stack's permit from going back.
ResourceKind ResourceKind::udp_flow(const StackResourceLease& lease) {
  return ResourceKind(Tag::UdpFlow, lease.usage_handle());
}
ResourceKind ResourceKind::udp_flow_given_way(const StackResourceLease& lease) {
  return ResourceKind(Tag::UdpFlow, lease.usage_handle(), true);
}
ResourceKind ResourceKind::dns_query(const StackResourceLease& lease) {
  return ResourceKind(Tag::DnsQuery, lease.usage_handle());
}
ResourceKind ResourceKind::dns_stream_query(const StackResourceLease& lease) {
  return ResourceKind(Tag::DnsStreamQuery, lease.usage_handle());
}
ResourceKind ResourceKind::dns_observer(const StackResourceLease& lease) {
  return ResourceKind(Tag::DnsObserver, lease.usage_handle());
}

// What this permit already holds is given back before it is overwritten; otherwise its units would
// stay counted for the life of the budget. Moving `budget_` empties the source, so its destructor
// gives nothing back a second time.
ResourcePermit& ResourcePermit::operator=(ResourcePermit&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = std::move(other.kind_);
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
  }
  return *this;
}

// A release that finds a counter already at zero logs the accounting fault and changes
// nothing more, so one fault never spreads into the other counters.
void ResourcePermit::release() noexcept {
  using namespace home_budget_detail;
  // Taking the pointer out makes a second release a no-op. The local is declared before the guard
  // and so destroyed after it: if this was the last reference to the budget, the mutex is unlocked
  // before it is freed.
  const std::shared_ptr<BudgetInner> budget = std::move(budget_);
  if (!budget) return;
  std::lock_guard guard(budget->lock);
  GatewayResourceUsage& usage = budget->usage;
  const Tag tag = kind_.tag();
  if (tag == Tag::Stack) {
    if (usage.stacks == 0) {
      VLOG_ERROR(LOG_TARGET, "Home stack reservation accounting underflow");
      return;
    }
    // Both counters are checked before either is changed, so a stack is never given back by
    // halves.
    if (usage.channels < CHANNEL_SLOTS_PER_STACK) {
      VLOG_ERROR(LOG_TARGET, "Home channel reservation accounting underflow");
      return;
    }
    usage.stacks -= 1;
    usage.channels -= CHANNEL_SLOTS_PER_STACK;
    release_memory(usage, bytes_);
    return;
  }
  // Never null here: Stack has returned above, and each other tag has a global counter.
  std::uint64_t* global = global_counter(usage, tag);
  if (*global == 0) {
    VLOG_ERROR(LOG_TARGET, "Home flow reservation accounting underflow");
    return;
  }
  if (std::uint64_t* device = device_counter(kind_.lease_usage().get(), tag)) {
    if (*device == 0) {
      VLOG_ERROR(LOG_TARGET, "Home device reservation accounting underflow");
      return;
    }
    *device -= 1;
  }
  *global -= 1;
  release_memory(usage, bytes_);
}

// Returns a copy, so the caller reads four counters from the same moment and needs no lock
// afterwards.
LeaseUsage StackResourceLease::usage() const {
  const std::shared_ptr<BudgetInner>& budget = permit_.budget_;
  if (!budget) return *usage_;
  std::lock_guard guard(budget->lock);
  return *usage_;
}

// Hands the socket lease to the builder and the permit to a new resource lease, whose device
// counters start at zero. From then on the returned parts own what was reserved, and dropping them
// gives it back.
std::expected<LeaseStackBuilder, VpnError> StackReservation::into_builder() && {
  if (!permit_ || !tcp_lease_) return std::unexpected(VpnError::state("Home stack reservation was already consumed"));
  LeaseStackBuilder out;
  out.builder.stack_queue_capacity(CHANNEL_SLOTS_PER_STACK)
      .enable_udp(true)
      .udp_queue_capacity(CHANNEL_SLOTS_PER_STACK)
      .enable_tcp(true)
      .tcp_queue_capacity(CHANNEL_SLOTS_PER_STACK)
      .enable_icmp(false)
      .tcp_socket_lease(std::move(*tcp_lease_))
      .stream_buffer_capacities(TCP_STAGING_BYTES, TCP_STAGING_BYTES)
      .socket_buffer_capacities(TCP_RECEIVE_WINDOW_BYTES, TCP_SEND_WINDOW_BYTES)
      .buffer_growth(TCP_RECEIVE_WINDOW_LIMIT_BYTES, TCP_SEND_WINDOW_LIMIT_BYTES,
                     TCP_SOCKETS_PER_STACK * TCP_BUFFER_GROWTH_PER_FLOW_BYTES)
      .device_mtu(mtu_);
  // A moved-from optional still counts as filled, so both are reset; without that the check at the
  // top would let a second call through with empty contents.
  tcp_lease_.reset();
  out.resources = std::make_shared<const StackResourceLease>(std::move(*permit_), std::make_shared<LeaseUsage>());
  permit_.reset();
  return out;
}

namespace reservations {

// Below 4 the quarter would round down to a share of 0, and no device could open a UDP flow. For
// example 4 gives 1, 22 gives 5, and 600 gives 128.
std::expected<std::uint64_t, VpnError> udp_flows_per_lease(std::uint64_t udp_total) {
  if (udp_total < 4) return std::unexpected(home_budget_detail::capacity_overflow());
  if (udp_total >= UDP_FLOWS_MAX) return UDP_FLOWS_MAX / 4;
  return udp_total / 4;
}

std::expected<std::uint64_t, VpnError> stack_reservation_bytes() {
  using namespace home_budget_detail;
  auto flow = tcp_flow_reservation_bytes();
  if (!flow) return std::unexpected(std::move(flow.error()));
  std::uint64_t flows = 0;
  std::uint64_t with_slots = 0;
  std::uint64_t total = 0;
  // The chain stops at the first overflow. The sum is 16 TCP flows plus the fixed part of
  // 6,582,805 bytes, which leaves 1,411,160 for each flow in the total of 29,161,365.
  if (!multiply(TCP_SOCKETS_PER_STACK, *flow, flows) || !add(flows, 99 * SLOT_UNIT_BYTES, with_slots) ||
      !add(with_slots, 65'536, total)) {
    return std::unexpected(capacity_overflow());
  }
  return total;
}

}  // namespace reservations

std::expected<GatewayResourceBudget, VpnError> GatewayResourceBudget::create(std::size_t gateway_slots,
                                                                             std::size_t gateway_fixed_bytes,
                                                                             std::uint64_t physical_memory) {
  using namespace home_budget_detail;
  const std::uint64_t usable = physical_memory / 4;
  std::uint64_t slots = 0;
  std::uint64_t slot_bytes = 0;
  std::uint64_t gateway = 0;
  // With the service's values this is (513 + 512) * 65,831 + 149,120 = 67,625,895 bytes.
  if (!add(gateway_slots, 512, slots) || !multiply(slots, SLOT_UNIT_BYTES, slot_bytes) ||
      !add(slot_bytes, gateway_fixed_bytes, gateway)) {
    return std::unexpected(capacity_overflow());
  }
  auto stack = reservations::stack_reservation_bytes();
  if (!stack) return std::unexpected(std::move(stack.error()));
  auto flow = tcp_flow_reservation_bytes();
  if (!flow) return std::unexpected(std::move(flow.error()));

  std::uint64_t required = 0;
  if (!add(*stack, gateway, required) || !add(required, DNS_RESERVE_BYTES, required) ||
      !add(required, UDP_FLOOR_BYTES, required)) {
    return std::unexpected(capacity_overflow());
  }
  // The smallest layout is one stack, the gateway, the DNS reserve and four UDP flows: 129,664,276
  // bytes with the service's values. Passing this check is what keeps the subtractions below from
  // going under zero and guarantees room for at least one stack.
  if (required > usable) {
    return std::unexpected(VpnError::state("Home forwarding capacity requires " + std::to_string(required) +
                                           " application bytes and " + std::to_string(TCP_SOCKETS_PER_STACK) +
                                           " TCP sockets, but " + std::to_string(usable) + " bytes and " +
                                           std::to_string(STACKS_MAX * TCP_SOCKETS_PER_STACK) +
                                           " sockets are available"));
  }

  // Half the room (or all but what UDP flows could ever use, when that is more) goes to
  // stacks, always leaving room for the smallest set of UDP flows.
  std::uint64_t room = 0;
  std::uint64_t room_after_udp_floor = 0;
  if (!subtract(usable, gateway, room) || !subtract(room, DNS_RESERVE_BYTES, room) ||
      !subtract(room, UDP_FLOOR_BYTES, room_after_udp_floor)) {
    return std::unexpected(capacity_overflow());
  }
  const std::uint64_t stack_share = std::max(room / 2, room > UDP_CEILING_BYTES ? room - UDP_CEILING_BYTES : 0);
  // The outer minimum protects the UDP floor when the clamp or the share would take too much. With
  // 1 GiB and the service's values, room is 185,311,929: half of it holds 3 stacks, and the room
  // after the floor would hold 5, so 3 are chosen.
  const std::uint64_t stacks =
      std::min(std::clamp<std::uint64_t>(stack_share / *stack, 1, STACKS_MAX), room_after_udp_floor / *stack);
  std::uint64_t stack_bytes = 0;
  std::uint64_t rest = 0;
  if (!multiply(stacks, *stack, stack_bytes) || !subtract(room, stack_bytes, rest) ||
      rest < UDP_FLOW_RESERVATION_BYTES) {
    return std::unexpected(capacity_overflow());
  }
  // In the same example 97,827,834 bytes are left, enough for 22 UDP flows, and each device may
  // hold 5 of them.
  const std::uint64_t udp_total = std::min(rest / UDP_FLOW_RESERVATION_BYTES, UDP_FLOWS_MAX);
  auto per_lease = reservations::udp_flows_per_lease(udp_total);
  if (!per_lease) return std::unexpected(std::move(per_lease.error()));

  std::uint64_t tcp_sockets = 0;
  std::uint64_t tcp_bytes = 0;
  std::uint64_t memory = 0;
  // The pool's flows are charged here for all stacks at once, whether leased or not, so admitting
  // a stack later adds only its fixed part. The DNS reserve is not charged: it only shrank the
  // room above, and DNS permits add their bytes when taken.
  if (!multiply(TCP_SOCKETS_PER_STACK, stacks, tcp_sockets) || !multiply(tcp_sockets, *flow, tcp_bytes) ||
      !add(tcp_bytes, gateway, memory)) {
    return std::unexpected(capacity_overflow());
  }
  auto pool = tcp_capacity::shared_tcp_pool(tcp_sockets, stacks);
  if (!pool) return std::unexpected(std::move(pool.error()));

  GatewayResourceUsage usage;
  usage.tcp_flows = tcp_sockets;
  usage.memory = memory;
  return GatewayResourceBudget(
      std::make_shared<BudgetInner>(udp_total, *per_lease, usable, tcp_sockets, std::move(*pool), usage));
}

// Counts one stack, its 32 channel slots and its fixed bytes, then leases its sockets, all under
// one lock so that two admissions cannot both take the last place.
std::expected<StackReservation, VpnError> GatewayResourceBudget::try_reserve_stack(std::uint16_t mtu) const {
  using namespace home_budget_detail;
  auto fixed = tcp_capacity::stack_fixed_reservation_bytes();
  if (!fixed) return std::unexpected(std::move(fixed.error()));
  std::lock_guard guard(inner_->lock);
  GatewayResourceUsage& usage = inner_->usage;
  std::uint64_t stacks = 0;
  std::uint64_t channels = 0;
  std::uint64_t memory = 0;
  if (!add(usage.stacks, 1, stacks) || !add(usage.channels, CHANNEL_SLOTS_PER_STACK, channels) ||
      !add(usage.memory, *fixed, memory)) {
    return std::unexpected(capacity_overflow());
  }
  if (channels > CHANNEL_SLOTS_MAX || stacks > stack_limit() || memory > inner_->memory_limit) {
    return std::unexpected(capacity_busy());
  }
  // Asked last, so that a refusal above takes no lease; the new counts are still in locals, so a
  // failure here leaves the usage as it was.
  auto lease = inner_->tcp_pool.try_lease();
  if (!lease) return std::unexpected(VpnError::state("Home TCP lease reservation failed: " + lease.error().message));
  usage.stacks = stacks;
  usage.channels = channels;
  usage.memory = memory;
  // The temporary permit is destroyed while the lock is held. It has been moved from by then and
  // its release returns before locking; a permit still holding its budget would deadlock here.
  return StackReservation(ResourcePermit(ResourceKind::stack(), inner_, *fixed), std::move(*lease), mtu);
}

std::expected<FlowReservation, VpnError> GatewayResourceBudget::try_reserve_flow(ResourceKind kind,
                                                                                 std::uint64_t bytes) const {
  using namespace home_budget_detail;
  const Tag tag = kind.tag();
  std::lock_guard guard(inner_->lock);
  GatewayResourceUsage& usage = inner_->usage;
  std::uint64_t memory = 0;
  if (!add(usage.memory, bytes, memory)) return std::unexpected(capacity_overflow());
  std::uint64_t* device = device_counter(kind.lease_usage().get(), tag);
  if (device != nullptr) {
    const DeviceShare share = device_share(*inner_, tag);
    // A flow that gave its place holds its reservation until it has ended.
    const std::uint64_t limit = kind.given_way() ? 2 * share.limit : share.limit;
    // The device's share is tested before the global limits, so a device at its share gets that
    // answer even when the whole budget is full too. With a share of 5, a given-way flow is
    // admitted while the device holds fewer than 10, still within the global limit.
    if (*device >= limit) return std::unexpected(VpnError::state(share.exhausted));
  }
  std::uint64_t* global = global_counter(usage, tag);
  if (global == nullptr) return std::unexpected(VpnError::state("invalid Home flow reservation"));
  if (*global >= global_limit(*inner_, tag) || memory > inner_->memory_limit) {
    return std::unexpected(capacity_busy());
  }
  *global += 1;
  // `device` points into counters that `kind` keeps alive, so it is used before `kind` is moved
  // into the permit.
  if (device != nullptr) *device += 1;
  usage.memory = memory;
  return FlowReservation(ResourcePermit(std::move(kind), inner_, bytes));
}

// A snapshot that may be out of date once the lock is released; whether something fits is decided
// only by trying to reserve it.
GatewayResourceUsage GatewayResourceBudget::usage() const {
  std::lock_guard guard(inner_->lock);
  return inner_->usage;
}

}  // namespace mesh_vpn::userspace_gateway::home_budget
