/*
 * Checks how per-peer TCP budgets are handed out, limited, reclaimed and reported. The tests go
 * through a small fixture that pairs one socket context with one budget table, because creating a
 * budget also registers a delivery group in the context. Handles carry a slot and a generation, so
 * a handle kept past its budget's removal can be told from the slot's next owner. Teardown has an
 * order: sockets gone, then the delivery group, then the budget.
 */
#include "tcp/peer_budgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/captured_log.hpp"

namespace netstack_brastack::tcp::peer_budgets {
namespace peer_budgets_test {

using brastack::wire::ip::Address;
using brastack::wire::ip::Ipv4Address;
using brastack::wire::ip::Ipv6Address;

struct Table {
  Table() : context({}, brastack::socket::Rand::Seed{}) {}
  std::expected<PeerBudgetHandle, IoError> add(const Address& peer) {
    return budgets.get_or_insert(peer, context, 819200, brastack::time::Instant{});
  }
  // Declared before budgets, so it is built first and still exists while the budgets are being
  // destroyed.
  brastack::socket::Context context;
  PeerBudgets budgets;
};

TEST(PeerBudgets, OneBudgetPerAddressWithItsGroup) {
  Table table;
  table.budgets.set_limit(4);
  auto first = table.add(Ipv4Address::of(10, 77, 0, 2));
  auto again = table.add(Ipv4Address::of(10, 77, 0, 2));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(table.context.groups.len(), 1u);
  EXPECT_EQ(table.budgets.get(*first)->allowance_bytes, 819200u);
  // An IPv4-mapped address is a different peer.
  auto mapped = table.add(Ipv6Address::of(0, 0, 0, 0, 0, 0xffff, 0x0a4d, 0x0002));
  ASSERT_TRUE(mapped);
  EXPECT_NE(mapped->slot, first->slot);
}

TEST(PeerBudgets, LimitStaleGenerationsAndRetainedResources) {
  Table table;
  table.budgets.set_limit(2);
  auto a = *table.add(Ipv4Address::of(10, 0, 0, 1));
  ASSERT_TRUE(table.add(Ipv4Address::of(10, 0, 0, 2)));
  auto full = table.add(Ipv4Address::of(10, 0, 0, 3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "TCP delivery accounting failed: Capacity");

  // A budget that still counts a socket must refuse removal, and the refusal leaves it usable
  // through the same handle.
  table.budgets.get(a)->socket_count = 1;
  auto busy = table.budgets.remove(a.slot, a.generation);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "TCP peer removal retained resources");
  table.budgets.get(a)->socket_count = 0;
  // The group's handle is stored in the budget, so it has to be read and released before the
  // budget goes.
  ASSERT_TRUE(table.context.remove_delivery_group(table.budgets.get(a)->delivery_group));
  ASSERT_TRUE(table.budgets.remove(a.slot, a.generation));

  // Removal made room under the limit of 2, so the peer refused earlier now fits, in the same slot
  // one generation later.
  auto reused = *table.add(Ipv4Address::of(10, 0, 0, 3));
  EXPECT_EQ(reused.slot, a.slot);
  EXPECT_EQ(reused.generation, a.generation + 1);
  auto stale = table.budgets.remove(a.slot, a.generation);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "TCP peer removal lost slot generation");
  EXPECT_EQ(table.budgets.get(a), nullptr);
}

TEST(PeerBudgets, OnlyABudgetWithAReportLeavesASummary) {
  test_support::CapturedLog log("netstack_brastack::tcp::delivery=info");
  {
    // The inner scope destroys the table while the log is still capturing; the reported budget,
    // not removed by hand, writes its summary then.
    Table table;
    table.budgets.set_limit(2);
    auto silent = *table.add(Ipv4Address::of(10, 0, 0, 1));
    auto reported = *table.add(Ipv4Address::of(10, 0, 0, 2));
    brastack::socket::tcp::delivery::Report report;
    report.delivered_bytes = 1234;
    report.propagation_rtt_micros = 5000;
    table.budgets.get(reported)->report = report;
    ASSERT_TRUE(table.context.remove_delivery_group(table.budgets.get(silent)->delivery_group));
    ASSERT_TRUE(table.budgets.remove(silent.slot, silent.generation));
    EXPECT_TRUE(log.lines().empty());
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("INFO netstack_brastack::tcp::delivery TCP delivery group stopped delivered_bytes=1234"),
      std::string::npos);
  EXPECT_NE(lines[0].find("propagation_rtt_micros=5000"), std::string::npos);
  EXPECT_EQ(lines[0].find("timeout_selected_rto_last_micros"), std::string::npos);
}

}  // namespace peer_budgets_test
}  // namespace netstack_brastack::tcp::peer_budgets
