// The budget under reservations and releases from several threads at once, with permits
// released on other threads than the ones that took them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "budget_fixtures.hpp"

namespace mesh_vpn::userspace_gateway::home_budget {
namespace {

using namespace home_budget::testing;

TEST(HomeBudgetThreadsTest, ConcurrentReservationsKeepEveryLimitAndEndAtZero) {
  const GatewayResourceBudget budget = service_budget(2 * GIB);  // 7 stacks, 57 UDP flows, 14 per device
  std::vector<LeaseStackBuilder> leases;
  for (int i = 0; i < 6; ++i) leases.push_back(budget.try_reserve_stack(1500).value().into_builder().value());

  // Permits pass through this queue, so that most are released by another thread.
  std::mutex queue_lock;
  std::deque<FlowReservation> queue;
  std::atomic<std::uint64_t> granted{0};
  std::atomic<bool> limit_broken{false};
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const StackResourceLease& lease = *leases[static_cast<std::size_t>(t) % leases.size()].resources;
      for (int round = 0; round < ROUNDS; ++round) {
        const ResourceKind kind = round % 3 == 0   ? ResourceKind::udp_flow(lease)
                                  : round % 3 == 1 ? ResourceKind::dns_query(lease)
                                                   : ResourceKind::observed_query();
        if (auto permit = budget.try_reserve_flow(kind, 1000)) {
          granted.fetch_add(1, std::memory_order_relaxed);
          std::lock_guard guard(queue_lock);
          queue.push_back(std::move(*permit));
        }
        const GatewayResourceUsage usage = budget.usage();
        const LeaseUsage device = lease.usage();
        if (usage.udp_flows > 57 || usage.dns_queries > 128 || usage.observed_queries > 256 ||
            usage.memory > budget.memory_limit() || device.udp_flows > 14 || device.dns_queries > 32) {
          limit_broken = true;
        }
        std::optional<FlowReservation> released;
        {
          std::lock_guard guard(queue_lock);
          if (queue.size() > 40 || (round % 2 == 1 && !queue.empty())) {
            released.emplace(std::move(queue.front()));
            queue.pop_front();
          }
        }
        released.reset();  // outside the queue's lock, on whichever thread took it out
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(limit_broken);
  EXPECT_GT(granted.load(), static_cast<std::uint64_t>(THREADS * ROUNDS / 2));
  queue.clear();
  for (const LeaseStackBuilder& lease : leases) EXPECT_EQ(lease.resources->usage(), LeaseUsage{});
  leases.clear();
  EXPECT_EQ(budget.usage(), idle_usage(budget));
  EXPECT_EQ(budget.tcp_pool().leases_out(), 0u);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_budget
