#pragma once
// Budgets of a given machine size for the Home budget tests, and the one way into the
// budget's counters, for the accounting-fault cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "userspace_gateway/home_budget.hpp"

namespace mesh_vpn::userspace_gateway::home_budget {

struct HomeBudgetTestAccess {
  // Overwrites counters of the budget, as a fault elsewhere would leave them.
  template <class Change>
  static void corrupt(const GatewayResourceBudget& budget, Change&& change) {
    std::lock_guard guard(budget.inner_->lock);
    change(budget.inner_->usage);
  }
  template <class Change>
  static void corrupt_device(const GatewayResourceBudget& budget, const StackResourceLease& lease, Change&& change) {
    std::lock_guard guard(budget.inner_->lock);
    change(*lease.usage_handle());
  }
};

namespace testing {

inline constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

// A budget sized as the service sizes it, for `physical_memory` bytes.
inline GatewayResourceBudget service_budget(std::uint64_t physical_memory) {
  auto budget = GatewayResourceBudget::create(SERVICE_GATEWAY_SLOTS, SERVICE_GATEWAY_FIXED_BYTES, physical_memory);
  EXPECT_TRUE(budget) << to_string(budget.error());
  return std::move(budget).value();
}

// The usage of a budget nobody holds anything of.
inline GatewayResourceUsage idle_usage(const GatewayResourceBudget& budget) {
  GatewayResourceUsage usage;
  usage.tcp_flows = budget.tcp_sockets();
  usage.memory = budget.tcp_sockets() * 1'411'160 + 67'625'895;  // the pool's TCP flows and the gateway
  return usage;
}

}  // namespace testing

}  // namespace mesh_vpn::userspace_gateway::home_budget
