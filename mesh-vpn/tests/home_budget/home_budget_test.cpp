// The Home resource budget: its sizes per machine, its limits per device and in all, its
// refusals, and permits that give back exactly what they took on every way out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "budget_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/tcp_capacity.hpp"

namespace mesh_vpn::userspace_gateway::home_budget {
namespace {

using namespace home_budget::testing;
using platform::runtime::Task;

// Sizes budgets from a given physical memory, takes stacks and flows until they are refused, and
// checks that the counters return to their earlier values once the permits are gone. A stack
// reservation becomes a builder, which carries the socket lease, and a shared resources object;
// flow kinds made from that object are charged both to the whole budget and to that device's
// LeaseUsage. Release happens by destruction, so the tests steer it with reset, clear, moves and
// the end of tasks. Each test that needs a budget makes its own, so no counters carry over between
// tests.
std::string state_text(const VpnError& error) { return to_string(error); }

// The same text serves for a full count and for full memory. A test that expects it must therefore
// arrange the numbers so that only the limit it means can be the cause.
const std::string BUSY = "service state error: Home forwarding capacity is busy";
const std::string OVERFLOW_TEXT = "service state error: Home forwarding capacity calculation overflow";

TEST(HomeBudgetSizingTest, ReservationSizes) {
  EXPECT_EQ(tcp_flow_reservation_bytes().value(), 1'411'160u);
  // The fixed 6'582'805 bytes plus 16 TCP flows of 1'411'160 each (22'578'560) make 29'161'365.
  EXPECT_EQ(reservations::stack_reservation_bytes().value(), 29'161'365u);
  EXPECT_EQ(tcp_capacity::stack_fixed_reservation_bytes().value(), 6'582'805u);
  // A device gets a quarter of the UDP flows, rounded down and capped at 128: 7 gives 1, 511 gives
  // 127, and 100'000 still gives 128. Below 4 the quarter would be 0, and a refusal takes the
  // place of a share nobody could use.
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> shares[] = {
      {0, std::nullopt}, {3, std::nullopt}, {4, 1}, {7, 1}, {8, 2}, {511, 127}, {512, 128}, {100'000, 128}};
  for (const auto& [total, share] : shares) {
    auto got = reservations::udp_flows_per_lease(total);
    if (share) {
      EXPECT_EQ(got.value(), *share) << total;
    } else {
      ASSERT_FALSE(got) << total;
      EXPECT_EQ(state_text(got.error()), OVERFLOW_TEXT);
    }
  }
}

// Physical memory -> stacks, UDP flows, UDP flows per device, TCP sockets in the pool,
// sockets one lease may hold.
TEST(HomeBudgetSizingTest, SizesFollowPhysicalMemory) {
  struct Row {
    std::uint64_t memory;
    std::uint64_t stacks, udp_total, udp_per_lease, tcp_sockets, per_lease_sockets;
  };
  // In the 2 GiB row, 7 stacks at 16 sockets each make a pool of 112; a lease may hold a quarter
  // of that, 28, and a device 57 / 4 = 14 UDP flows. At 1 GiB a quarter of 48 sockets would be 12,
  // but a lease still gets 16. Stacks stop growing at 16 and UDP flows at 512, which is why the
  // last two rows agree.
  const Row rows[] = {
      {518'657'104, 1, 4, 1, 16, 16},  // the least that works
      {512 * 1024 * 1024ull, 1, 5, 1, 16, 16},
      {1 * GIB, 3, 22, 5, 48, 16},
      {2 * GIB, 7, 57, 14, 112, 28},
      {4 * GIB, 16, 120, 30, 256, 64},
      {8 * GIB, 16, 367, 91, 256, 64},
      {12 * GIB, 16, 512, 128, 256, 64},
      {256 * GIB, 16, 512, 128, 256, 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.memory);
    const GatewayResourceBudget budget = service_budget(row.memory);
    EXPECT_EQ(budget.stack_limit(), row.stacks);
    EXPECT_EQ(budget.udp_flow_limit(), row.udp_total);
    EXPECT_EQ(budget.udp_flows_per_lease(), row.udp_per_lease);
    EXPECT_EQ(budget.tcp_sockets(), row.tcp_sockets);
    // Home may use a quarter of the machine: 268'435'456 bytes at 1 GiB.
    EXPECT_EQ(budget.memory_limit(), row.memory / 4);
    // An idle budget is not at zero, because the whole socket pool is charged from the start. At 1
    // GiB that is 48 * 1'411'160 + 67'625'895 = 135'361'575 bytes.
    EXPECT_EQ(budget.usage(), idle_usage(budget));
    // Four sockets of each lease are protected; the rest are shared.
    EXPECT_EQ(budget.tcp_pool().elastic_total(), row.tcp_sockets - 4 * row.stacks);
    auto lease = budget.tcp_pool().try_lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->max_per_lease(), row.per_lease_sockets);
  }
}

TEST(HomeBudgetSizingTest, RefusesMachinesTooSmallAndSizesThatOverflow) {
  // One byte less than the first row of the size table: 518'657'103 / 4 rounds down to
  // 129'664'275, a single byte short. The message names both resources, though the 256 sockets are
  // well above the 16 required.
  auto small = GatewayResourceBudget::create(SERVICE_GATEWAY_SLOTS, SERVICE_GATEWAY_FIXED_BYTES, 518'657'103);
  ASSERT_FALSE(small);
  EXPECT_EQ(state_text(small.error()),
            "service state error: Home forwarding capacity requires 129664276 application bytes and 16 TCP sockets, "
            "but 129664275 bytes and 256 sockets are available");
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  // The memory is the largest possible number, so these refusals cannot come from a small machine;
  // the arithmetic on slots and fixed bytes has to be what fails.
  for (auto [slots, fixed] : {std::pair{most, std::size_t{0}}, std::pair{most / 65'831, std::size_t{0}},
                              std::pair{std::size_t{513}, most}}) {
    auto overflow = GatewayResourceBudget::create(slots, fixed, std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(overflow);
    EXPECT_EQ(state_text(overflow.error()), OVERFLOW_TEXT);
  }
  // No sockets, no leases, and more leases than the sockets can protect: 5 leases at 4 protected
  // sockets each would need 20 of the 16.
  for (auto [sockets, leases] : {std::pair{0ull, 1ull}, std::pair{16ull, 0ull}, std::pair{16ull, 5ull}}) {
    auto pool = tcp_capacity::shared_tcp_pool(sockets, leases);
    ASSERT_FALSE(pool);
    EXPECT_EQ(state_text(pool.error()), OVERFLOW_TEXT);
  }
}

// The machine is large enough that only the count of stacks can refuse. With 16 stacks the usage
// is 534'207'735 bytes, against a limit of 17'179'869'184.
TEST(HomeBudgetStackTest, SeventeenthStackIsBusyWithMemoryLeft) {
  const GatewayResourceBudget budget = service_budget(64 * GIB);
  std::vector<StackReservation> held;
  for (int i = 0; i < 16; ++i) held.push_back(budget.try_reserve_stack(1280).value());
  GatewayResourceUsage full = idle_usage(budget);
  // Each stack takes 32 channels, hence 512. Its memory charge is only the fixed part, since the
  // pool's TCP flows are already in the idle usage and would otherwise be counted twice.
  full.stacks = 16;
  full.channels = 512;
  full.memory += 16 * 6'582'805;
  EXPECT_EQ(budget.usage(), full);
  // Guards the point of the test: a seventeenth stack would still fit into memory, so the busy
  // error below must come from the stack count.
  ASSERT_LT(full.memory + 6'582'805, budget.memory_limit());
  auto seventeenth = budget.try_reserve_stack(1280);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(state_text(seventeenth.error()), BUSY);
  EXPECT_EQ(budget.usage(), full);
  // Still 16, so the refused attempt left no socket lease behind.
  EXPECT_EQ(budget.tcp_pool().leases_out(), 16u);
  held.clear();
  EXPECT_EQ(budget.usage(), idle_usage(budget));
  EXPECT_EQ(budget.tcp_pool().leases_out(), 0u);
}

// A stack needs both a budget permit and a socket lease. When the lease cannot be had, the
// permit's counters must not stay raised.
TEST(HomeBudgetStackTest, SocketPoolRefusalCountsNothing) {
  const GatewayResourceBudget budget = service_budget(1 * GIB);
  // Someone else holds every lease of the pool.
  std::vector<netstack_brastack::tcp::socket_pool::TcpSocketLease> taken;
  // Taking the leases directly from the pool leaves the budget's stack count at 0. The next
  // reservation therefore passes the budget's own limits and fails at the pool.
  for (std::uint64_t i = 0; i < budget.stack_limit(); ++i) taken.push_back(budget.tcp_pool().try_lease().value());
  auto refused = budget.try_reserve_stack(1500);
  ASSERT_FALSE(refused);
  EXPECT_EQ(state_text(refused.error()),
            "service state error: Home TCP lease reservation failed: TCP pool lease capacity exhausted");
  EXPECT_EQ(budget.usage(), idle_usage(budget));
  // One returned lease is enough for the same request to succeed, so the earlier refusal left
  // nothing blocked.
  taken.pop_back();
  EXPECT_TRUE(budget.try_reserve_stack(1500));
}

TEST(HomeBudgetStackTest, BuilderCarriesTheLeaseAndTheStackSettings) {
  const GatewayResourceBudget budget = service_budget(2 * GIB);
  StackReservation reservation = budget.try_reserve_stack(1400).value();
  EXPECT_EQ(reservation.mtu(), 1400);
  auto built = std::move(reservation).into_builder();
  ASSERT_TRUE(built) << to_string(built.error());
  // The stack admits no more sockets than one lease of the pool may hold.
  EXPECT_EQ(built->builder.socket_limit(), 28u);
  ASSERT_TRUE(built->resources);
  EXPECT_EQ(built->resources->permit().kind().tag(), ResourceKind::Tag::Stack);
  // Only the fixed part of the stack, not the full 29'161'365, because its 16 TCP flows were
  // charged with the pool.
  EXPECT_EQ(built->resources->permit().bytes(), 6'582'805u);
  EXPECT_EQ(built->resources->usage(), LeaseUsage{});
  auto stack = std::move(built->builder).build();
  ASSERT_TRUE(stack);
  EXPECT_TRUE(stack->udp);
  EXPECT_TRUE(stack->listener);
  EXPECT_TRUE(stack->runner);

  // The reservation was consumed, and so is one that was moved away.
  auto again = std::move(reservation).into_builder();
  ASSERT_FALSE(again);
  EXPECT_EQ(state_text(again.error()), "service state error: Home stack reservation was already consumed");
  StackReservation other = budget.try_reserve_stack(1400).value();
  StackReservation moved = std::move(other);
  EXPECT_FALSE(std::move(other).into_builder());
  EXPECT_TRUE(std::move(moved).into_builder());
}

TEST(HomeBudgetStackTest, StackPermitLivesAsLongAsTheLease) {
  const GatewayResourceBudget budget = service_budget(2 * GIB);
  // Dropped unused, a reservation gives back its permit and its socket lease.
  std::optional<StackReservation> unused = budget.try_reserve_stack(1500).value();
  EXPECT_EQ(budget.usage().stacks, 1u);
  EXPECT_EQ(budget.tcp_pool().leases_out(), 1u);
  unused.reset();
  EXPECT_EQ(budget.usage(), idle_usage(budget));
  EXPECT_EQ(budget.tcp_pool().leases_out(), 0u);

  // From here two owners matter: the builder holds the socket lease, and the shared resources
  // object holds the stack permit. Each gives back its own part when it goes.
  auto built = budget.try_reserve_stack(1500).value().into_builder().value();
  std::shared_ptr<const StackResourceLease> forwarder_copy = built.resources;
  // The copy still owns the resources object, so the stack stays counted. A forwarder that keeps
  // such a copy keeps the permit alive too.
  built.resources.reset();
  EXPECT_EQ(budget.usage().stacks, 1u);
  // The last owner goes, and the stack and its channels are returned together, although the
  // builder has not been dropped yet.
  forwarder_copy.reset();
  EXPECT_EQ(budget.usage().stacks, 0u);
  EXPECT_EQ(budget.usage().channels, 0u);
  EXPECT_EQ(budget.tcp_pool().leases_out(), 1u);  // still in the builder
  built = {};
  EXPECT_EQ(budget.tcp_pool().leases_out(), 0u);
  EXPECT_EQ(budget.usage(), idle_usage(budget));
}

// Makes `count` devices that each hold a stack, without building the network stacks. The returned
// elements must be kept as long as the stacks are to stay counted, because they own the permits
// and the socket leases.
std::vector<LeaseStackBuilder> lease_stacks(const GatewayResourceBudget& budget, std::size_t count) {
  std::vector<LeaseStackBuilder> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(budget.try_reserve_stack(1500).value().into_builder().value());
  return out;
}

// Reserves `count` of a kind and fails the test at the first refusal.
void reserve_many(const GatewayResourceBudget& budget, std::vector<FlowReservation>& into, std::size_t count,
                  const std::function<ResourceKind()>& kind, std::uint64_t bytes) {
  // A fresh kind is made for each reservation, because a call uses one up. A failed ASSERT leaves
  // this helper only: the calling test goes on, with the reservations made so far already in
  // `into`.
  for (std::size_t i = 0; i < count; ++i) {
    auto got = budget.try_reserve_flow(kind(), bytes);
    ASSERT_TRUE(got) << i << ": " << to_string(got.error());
    into.push_back(std::move(*got));
  }
}

// Expects the refusal text and no change to any counter.
void expect_refused(const GatewayResourceBudget& budget, const StackResourceLease* lease, ResourceKind kind,
                    std::uint64_t bytes, const std::string& text) {
  // Both snapshots are taken just before the attempt, so a refusal that raised a counter and did
  // not lower it again would show. Kinds that belong to no device pass a null lease, and only the
  // budget's counters are compared.
  const GatewayResourceUsage before = budget.usage();
  const LeaseUsage device_before = lease ? lease->usage() : LeaseUsage{};
  auto refused = budget.try_reserve_flow(std::move(kind), bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(state_text(refused.error()), text);
  EXPECT_EQ(budget.usage(), before);
  if (lease) {
    EXPECT_EQ(lease->usage(), device_before);
  }
}

TEST(HomeBudgetFlowTest, DeviceSharesAndGlobalLimits) {
  const GatewayResourceBudget budget = service_budget(64 * GIB);
  // Five devices, because four full shares use up each DNS total exactly. The fifth then has its
  // own share untouched and meets only the limit for all.
  const auto leases = lease_stacks(budget, 5);
  const auto& first = *leases[0].resources;
  const auto& last = *leases[4].resources;
  std::vector<FlowReservation> held;
  const std::string dns_share = "service state error: Home device DNS query share is exhausted";

  // DNS queries over UDP: 32 per device, 128 in all.
  for (std::size_t d = 0; d < 4; ++d) {
    const auto& lease = *leases[d].resources;
    reserve_many(budget, held, 32, [&] { return ResourceKind::dns_query(lease); }, DNS_QUERY_RESERVATION_BYTES);
  }
  // The first device is at its own limit of 32 while the total is also at 128, and it gets the
  // device's text, so the device share is looked at before the total. The last device holds
  // nothing and gets the general busy text.
  expect_refused(budget, &first, ResourceKind::dns_query(first), DNS_QUERY_RESERVATION_BYTES, dns_share);
  expect_refused(budget, &last, ResourceKind::dns_query(last), DNS_QUERY_RESERVATION_BYTES, BUSY);
  EXPECT_EQ(first.usage().dns_queries, 32u);
  EXPECT_EQ(budget.usage().dns_queries, 128u);

  // Over TCP: 8 per device, refused with the query share's text; 32 in all.
  for (std::size_t d = 0; d < 4; ++d) {
    const auto& lease = *leases[d].resources;
    reserve_many(budget, held, 8, [&] { return ResourceKind::dns_stream_query(lease); },
                 DNS_STREAM_QUERY_RESERVATION_BYTES);
  }
  // The shares for the two transports are separate counts: these 8 were granted although each
  // device already held its 32 UDP queries.
  expect_refused(budget, &first, ResourceKind::dns_stream_query(first), DNS_STREAM_QUERY_RESERVATION_BYTES, dns_share);
  expect_refused(budget, &last, ResourceKind::dns_stream_query(last), DNS_STREAM_QUERY_RESERVATION_BYTES, BUSY);

  // Observers: 4 per device, 16 in all.
  for (std::size_t d = 0; d < 4; ++d) {
    const auto& lease = *leases[d].resources;
    reserve_many(budget, held, 4, [&] { return ResourceKind::dns_observer(lease); }, DNS_OBSERVER_RESERVATION_BYTES);
  }
  expect_refused(budget, &first, ResourceKind::dns_observer(first), DNS_OBSERVER_RESERVATION_BYTES,
                 "service state error: Home device DNS observer share is exhausted");
  expect_refused(budget, &last, ResourceKind::dns_observer(last), DNS_OBSERVER_RESERVATION_BYTES, BUSY);

  // Observed queries: 256 in all, whatever the memory.
  reserve_many(budget, held, 256, [] { return ResourceKind::observed_query(); }, 0);
  // Observed queries belong to no device and are taken here with 0 bytes, so neither a share nor
  // memory can refuse the next one; only the count of 256 can.
  expect_refused(budget, nullptr, ResourceKind::observed_query(), 0, BUSY);

  // The memory the DNS reserve set aside is exactly what all of that holds.
  GatewayResourceUsage expected = idle_usage(budget);
  expected.stacks = 5;
  // 5 stacks at 32 channels each.
  expected.channels = 160;
  expected.dns_queries = 128;
  expected.dns_stream_queries = 32;
  expected.dns_observers = 16;
  expected.observed_queries = 256;
  expected.memory += 5 * 6'582'805 + DNS_RESERVE_BYTES;
  EXPECT_EQ(budget.usage(), expected);

  // Drops the flows but not the stacks, so the five stacks, their 160 channels and their fixed
  // memory stay in the expected usage.
  held.clear();
  for (const auto& lease : leases) EXPECT_EQ(lease.resources->usage(), LeaseUsage{});
  expected.dns_queries = expected.dns_stream_queries = expected.dns_observers = expected.observed_queries = 0;
  expected.memory -= DNS_RESERVE_BYTES;
  EXPECT_EQ(budget.usage(), expected);
}

TEST(HomeBudgetFlowTest, UdpFlowsPerDeviceAndInAll) {
  const GatewayResourceBudget budget = service_budget(2 * GIB);  // 57 flows, 14 per device
  const auto leases = lease_stacks(budget, 5);
  std::vector<FlowReservation> held;
  // 4 devices at 14 flows make 56 and leave one of the 57 free. The first device is then refused
  // for its own share while the total still has room.
  for (std::size_t d = 0; d < 4; ++d) {
    const auto& lease = *leases[d].resources;
    reserve_many(budget, held, 14, [&] { return ResourceKind::udp_flow(lease); }, UDP_FLOW_RESERVATION_BYTES);
  }
  const auto& first = *leases[0].resources;
  const auto& last = *leases[4].resources;
  expect_refused(budget, &first, ResourceKind::udp_flow(first), UDP_FLOW_RESERVATION_BYTES,
                 "service state error: Home device UDP flow share is exhausted");
  // Takes the 57th flow. The last device now holds 1 of its 14, so its next refusal can only come
  // from the total.
  reserve_many(budget, held, 1, [&] { return ResourceKind::udp_flow(last); }, UDP_FLOW_RESERVATION_BYTES);
  expect_refused(budget, &last, ResourceKind::udp_flow(last), UDP_FLOW_RESERVATION_BYTES, BUSY);
  EXPECT_EQ(budget.usage().udp_flows, 57u);
  held.clear();
  EXPECT_EQ(budget.usage().udp_flows, 0u);
}

// A device's new flow in the place of its own flow that gave way to it and is still ending: the
// device may hold it beside the ending flows, but never more than twice its share.
TEST(HomeBudgetFlowTest, AUdpFlowInThePlaceOfOneEndingPassesTheShareAtMostTwice) {
  const GatewayResourceBudget budget = service_budget(2 * GIB);  // 14 per device
  const auto leases = lease_stacks(budget, 1);
  const auto& lease = *leases[0].resources;
  const std::string share = "service state error: Home device UDP flow share is exhausted";
  std::vector<FlowReservation> held;
  reserve_many(budget, held, 14, [&] { return ResourceKind::udp_flow(lease); }, UDP_FLOW_RESERVATION_BYTES);
  expect_refused(budget, &lease, ResourceKind::udp_flow(lease), UDP_FLOW_RESERVATION_BYTES, share);
  // The 14 ordinary flows are still held, so these bring the device to 28, twice its share. The
  // budget allows 57 in all at this size, so the total is not what stops the next one.
  reserve_many(budget, held, 14, [&] { return ResourceKind::udp_flow_given_way(lease); }, UDP_FLOW_RESERVATION_BYTES);
  expect_refused(budget, &lease, ResourceKind::udp_flow_given_way(lease), UDP_FLOW_RESERVATION_BYTES, share);
  EXPECT_EQ(lease.usage().udp_flows, 28u);
  held.clear();
  EXPECT_EQ(budget.usage().udp_flows, 0u);
}

TEST(HomeBudgetFlowTest, MemoryLimitOverflowAndTheStackKind) {
  const GatewayResourceBudget budget = service_budget(1 * GIB);
  const auto leases = lease_stacks(budget, 1);
  const auto& lease = *leases[0].resources;
  // At 1 GiB with one stack: 268'435'456 - 135'361'575 - 6'582'805 = 126'491'076 bytes. The device
  // holds none of its 5 UDP flows, so the counts cannot interfere with the memory check.
  const std::uint64_t room = budget.memory_limit() - budget.usage().memory;
  // One byte too many is busy, while the largest number, which cannot be added to the current
  // usage without wrapping, is an overflow. A wrapped sum would look small and be granted.
  expect_refused(budget, &lease, ResourceKind::udp_flow(lease), room + 1, BUSY);
  expect_refused(budget, &lease, ResourceKind::udp_flow(lease), std::numeric_limits<std::uint64_t>::max(),
                 OVERFLOW_TEXT);
  // The memory overflow is found before the kind is looked at.
  expect_refused(budget, nullptr, ResourceKind::stack(), 1, "service state error: invalid Home flow reservation");
  expect_refused(budget, nullptr, ResourceKind::stack(), std::numeric_limits<std::uint64_t>::max(), OVERFLOW_TEXT);
  // The limit is inclusive: a request that fills memory to the last byte is granted.
  auto exact = budget.try_reserve_flow(ResourceKind::udp_flow(lease), room);
  ASSERT_TRUE(exact);
  EXPECT_EQ(budget.usage().memory, budget.memory_limit());
}

TEST(HomeBudgetReleaseTest, FlowPermitOutlivesItsStack) {
  const GatewayResourceBudget budget = service_budget(1 * GIB);
  auto built = budget.try_reserve_stack(1500).value().into_builder().value();
  // Keeps the device's counters readable after its stack is gone; the lease itself is destroyed
  // below.
  const std::shared_ptr<LeaseUsage> device = built.resources->usage_handle();
  std::optional<FlowReservation> flow = budget.try_reserve_flow(ResourceKind::udp_flow(*built.resources), 1000).value();
  std::optional<FlowReservation> query =
      budget.try_reserve_flow(ResourceKind::dns_query(*built.resources), DNS_QUERY_RESERVATION_BYTES).value();
  // Drops the builder and the resources object together. The stack count falls to 0, but the two
  // flows remain charged until their own permits go.
  built = {};
  EXPECT_EQ(budget.usage().stacks, 0u);
  EXPECT_EQ(budget.usage().udp_flows, 1u);
  // Releasing now still lowers the device's counters as well as the budget's, so a permit must not
  // depend on the lease object it was made from.
  flow.reset();
  query.reset();
  EXPECT_EQ(device->udp_flows, 0u);
  EXPECT_EQ(device->dns_queries, 0u);
  EXPECT_EQ(budget.usage(), idle_usage(budget));
}

TEST(HomeBudgetReleaseTest, MovedPermitsReleaseOnce) {
  const GatewayResourceBudget budget = service_budget(1 * GIB);
  const std::uint64_t idle = idle_usage(budget).memory;
  const auto observed = [&](std::uint64_t bytes) {
    return budget.try_reserve_flow(ResourceKind::observed_query(), bytes).value();
  };
  // The sizes 10, 20 and 40 differ so that the memory total tells which permits are still held;
  // 30, for instance, can only be 10 + 20.
  FlowReservation first = observed(10);
  std::optional<FlowReservation> moved(std::move(first));
  EXPECT_EQ(budget.usage().observed_queries, 1u);
  first = observed(20);  // into a moved-from reservation: nothing to give back
  EXPECT_EQ(budget.usage().observed_queries, 2u);
  FlowReservation third = observed(40);
  // `moved` holds 10 and `third` now holds 20, hence 30 above idle. Without a release in the move
  // assignment it would be 70.
  third = std::move(first);  // gives back its 40 and keeps the 20
  EXPECT_EQ(third.permit().bytes(), 20u);
  EXPECT_EQ(budget.usage().observed_queries, 2u);
  EXPECT_EQ(budget.usage().memory, idle + 30);
  moved.reset();
  EXPECT_EQ(budget.usage().memory, idle + 20);
  first = std::move(first);  // a moved-from reservation onto itself
  EXPECT_EQ(budget.usage().memory, idle + 20);
}

// Each accounting fault is logged with its own text and changes nothing else.
TEST(HomeBudgetReleaseTest, UnderflowIsLoggedAndReturnsNothing) {
  // Declared before the budget and the leases, so it is destroyed after them and is still there
  // for whatever their release logs.
  test_support::CapturedLog log("off,mesh_vpn::userspace_gateway::home_budget=error");
  const GatewayResourceBudget budget = service_budget(2 * GIB);
  const auto leases = lease_stacks(budget, 1);
  const StackResourceLease& lease = *leases[0].resources;
  // The state with one stack and no flows. It is put back after each fault, because a faulty
  // release leaves its charges in place and the next case would start from wrong numbers.
  const GatewayResourceUsage one_stack = budget.usage();
  struct Fault {
    std::string name;
    // Runs before the corruption, so the permit is taken from sound counters and only its release
    // meets the fault. A null corrupt function leaves that side alone.
    std::function<FlowReservation()> take;
    std::function<void(GatewayResourceUsage&)> corrupt_global;
    std::function<void(LeaseUsage&)> corrupt_device;
    std::string line;
  };
  const Fault faults[] = {
      {"flow counter at zero", [&] { return budget.try_reserve_flow(ResourceKind::udp_flow(lease), 100).value(); },
       [](GatewayResourceUsage& u) { u.udp_flows = 0; }, nullptr,
       "ERROR mesh_vpn::userspace_gateway::home_budget Home flow reservation accounting underflow"},
      {"observed query counter at zero", [&] { return budget.try_reserve_flow(ResourceKind::observed_query(), 0).value(); },
       [](GatewayResourceUsage& u) { u.observed_queries = 0; }, nullptr,
       "ERROR mesh_vpn::userspace_gateway::home_budget Home flow reservation accounting underflow"},
      {"device counter at zero", [&] { return budget.try_reserve_flow(ResourceKind::dns_query(lease), 100).value(); },
       nullptr, [](LeaseUsage& u) { u.dns_queries = 0; },
       "ERROR mesh_vpn::userspace_gateway::home_budget Home device reservation accounting underflow"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::optional<FlowReservation> permit = fault.take();
    if (fault.corrupt_global) HomeBudgetTestAccess::corrupt(budget, fault.corrupt_global);
    if (fault.corrupt_device) HomeBudgetTestAccess::corrupt_device(budget, lease, fault.corrupt_device);
    const GatewayResourceUsage before = budget.usage();
    const LeaseUsage device_before = lease.usage();
    const std::size_t lines = log.lines().size();
    // Counters are checked before they are changed. In the device case the budget's own count is
    // sound, yet it stays up too, so a fault on one side does not lead to half a release.
    permit.reset();
    EXPECT_EQ(budget.usage(), before);  // no counter and no memory returned
    EXPECT_EQ(lease.usage(), device_before);
    ASSERT_EQ(log.lines().size(), lines + 1);
    EXPECT_EQ(log.lines().back(), fault.line);
    HomeBudgetTestAccess::corrupt(budget, [&](GatewayResourceUsage& u) { u = one_stack; });
    HomeBudgetTestAccess::corrupt_device(budget, lease, [](LeaseUsage& u) { u = {}; });
  }

  // Memory below the permit's bytes: the counters are released, the memory stays.
  {
    std::optional<FlowReservation> permit = budget.try_reserve_flow(ResourceKind::udp_flow(lease), 5000).value();
    // One byte less than the permit's 5000. Subtracting would wrap to a huge usage and block later
    // reservations, so the memory is left at 4999.
    HomeBudgetTestAccess::corrupt(budget, [](GatewayResourceUsage& u) { u.memory = 4999; });
    permit.reset();
    EXPECT_EQ(budget.usage().memory, 4999u);
    EXPECT_EQ(budget.usage().udp_flows, 0u);
    EXPECT_EQ(lease.usage().udp_flows, 0u);
    EXPECT_EQ(log.lines().back(),
              "ERROR mesh_vpn::userspace_gateway::home_budget Home memory reservation accounting underflow");
  }

  // Stack permits: no stack held, then too few channel slots.
  for (auto [stacks, channels, line] :
       {std::tuple{0ull, 32ull, "Home stack reservation accounting underflow"},
        std::tuple{1ull, 31ull, "Home channel reservation accounting underflow"}}) {
    SCOPED_TRACE(line);
    // The stack in `leases` is still counted, so this one is the second and the counters are
    // overwritten afterwards. With 0 stacks the first check fails although the 32 channels would
    // do; with 1 stack and 31 channels the stack count passes and the channels are one short.
    std::optional<StackReservation> stack = budget.try_reserve_stack(1500).value();
    HomeBudgetTestAccess::corrupt(budget, [&](GatewayResourceUsage& u) {
      u.stacks = stacks;
      u.channels = channels;
    });
    const GatewayResourceUsage before = budget.usage();
    stack.reset();
    // The failed channel check leaves the stack count up as well, so neither number moves.
    EXPECT_EQ(budget.usage(), before);
    EXPECT_EQ(log.lines().back(), "ERROR mesh_vpn::userspace_gateway::home_budget " + std::string(line));
  }
}

// Whichever way the task holding a permit ends, the permit goes back.
Task<std::expected<void, VpnError>> hold_flow(GatewayResourceBudget budget, std::shared_ptr<const StackResourceLease> lease,
                                              bool fail) {
  // The permit is a local of the coroutine, so it is destroyed with the frame on a return as well
  // as when the task is dropped while suspended. The budget and the lease come in by value, so the
  // frame does not refer to the caller's variables.
  auto permit = budget.try_reserve_flow(ResourceKind::udp_flow(*lease), UDP_FLOW_RESERVATION_BYTES);
  std::expected<void, VpnError> outcome;
  if (!permit) {
    outcome = std::unexpected(std::move(permit.error()));
    co_return outcome;
  }
  if (fail) {
    const VpnError reset = VpnError::io(std::make_error_code(std::errc::connection_reset));
    outcome = std::unexpected(reset);
    co_return outcome;
  }
  // The abort and the timeout reach the task here, with the permit held. An hour is far longer
  // than the 1 and 5 seconds the test uses, so the task does not finish by itself.
  co_await platform::runtime::sleep(std::chrono::hours(1));
  co_return outcome;
}

TEST(HomeBudgetReleaseTest, PermitsReturnOnErrorCancellationAndTimeout) {
  const GatewayResourceBudget budget = service_budget(2 * GIB);
  const auto leases = lease_stacks(budget, 1);
  const std::shared_ptr<const StackResourceLease> lease = leases[0].resources;
  test_support::run_on_virtual_clock([&]() -> Task<void> {
    // The task fails after taking its permit.
    auto failed = co_await hold_flow(budget, lease, true);
    EXPECT_FALSE(failed);
    EXPECT_EQ(budget.usage().udp_flows, 0u);

    // The task is aborted while it holds its permit.
    auto handle = platform::runtime::spawn(hold_flow(budget, lease, false));
    // Gives the spawned task time to take its permit. Without this the abort could come before
    // there is anything to give back.
    co_await platform::runtime::sleep(std::chrono::seconds(1));
    EXPECT_EQ(budget.usage().udp_flows, 1u);
    EXPECT_EQ(lease->usage().udp_flows, 1u);
    handle.abort();
    // Awaited before the counters are read, so the task has ended by then. The join must also
    // report a cancellation, which rules out a task that simply returned.
    auto joined = co_await std::move(handle);
    EXPECT_TRUE(!joined && joined.error().is_cancelled());
    EXPECT_EQ(budget.usage().udp_flows, 0u);
    EXPECT_EQ(lease->usage().udp_flows, 0u);

    // A deadline passes first and drops the task.
    auto timed = co_await platform::runtime::timeout(std::chrono::seconds(5), hold_flow(budget, lease, false));
    EXPECT_FALSE(timed);
    EXPECT_EQ(budget.usage().udp_flows, 0u);
  });
  EXPECT_EQ(lease->usage(), LeaseUsage{});
  GatewayResourceUsage expected = idle_usage(budget);
  // The one stack of `leases` is still held: 32 channels and its fixed memory are all that may
  // remain above idle.
  expected.stacks = 1;
  expected.channels = 32;
  expected.memory += 6'582'805;
  EXPECT_EQ(budget.usage(), expected);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_budget
