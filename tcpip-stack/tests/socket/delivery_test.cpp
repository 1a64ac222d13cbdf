#include "brastack/socket/tcp/delivery.hpp"

#include <gtest/gtest.h>

namespace brastack::socket::tcp::delivery {
namespace delivery_test {

using time::Duration;
using time::Instant;

Instant at_ms(std::int64_t millis) {
  return Instant::from_millis(millis);
}

TEST(DeliveryGroup, InitialWindowFromMssAndBacking) {
  struct Case {
    std::uint64_t backing;
    std::uint64_t mss;
    std::uint64_t window;
  };
  const Case cases[] = {
      {819200, 1460, 14600}, {819200, 536, 5360}, {8192, 1460, 8192}, {819200, 9000, 18000}};
  for (const Case& c : cases) {
    Group group(c.backing, at_ms(0));
    auto report = group.update(at_ms(0), GroupInputs{0, c.backing, 700000, std::nullopt, c.mss});
    ASSERT_TRUE(report);
    EXPECT_EQ(group.initial_window(), c.window) << c.mss;
    EXPECT_EQ(report->target_bytes, c.window) << c.mss;
    EXPECT_TRUE(report->startup);
  }
}

TEST(DeliveryGroup, MemoryReservationPerFlow) {
  EXPECT_EQ(delivery_memory_reservation(0), 776u);
  EXPECT_EQ(delivery_memory_reservation(49152), 856u);
  EXPECT_EQ(delivery_memory_reservation(49153), 936u);
  EXPECT_EQ(delivery_memory_reservation(819200), 17u * 80 + 776);
}

TEST(DeliveryGroups, RemovalAndStaleHandles) {
  Groups groups;
  auto handle = groups.insert(819200, at_ms(0));
  ASSERT_TRUE(handle);
  Flow flow;
  ASSERT_TRUE(flow.bind(*handle, 819200));
  EXPECT_EQ(flow.bind(*handle, 819200).error(), DeliveryError::Accounting);
  ASSERT_TRUE(flow.emitted(*groups.get(*handle), wire::tcp::SeqNumber(1), 1000, at_ms(0)));
  EXPECT_EQ(groups.remove(*handle).error(), DeliveryError::Accounting);
  ASSERT_TRUE(flow.detach(*groups.get(*handle)));
  ASSERT_TRUE(groups.remove(*handle));
  EXPECT_FALSE(groups.pending_failure());
  EXPECT_EQ(groups.remove(*handle).error(), DeliveryError::StaleGroup);
  EXPECT_FALSE(groups.pending_failure()) << "a stale removal records nothing";
  EXPECT_EQ(groups.admit(*handle, 10).error(), DeliveryError::StaleGroup);
  EXPECT_EQ(groups.pending_failure(), DeliveryError::StaleGroup);
  // The slot comes back with the next generation.
  auto again = groups.insert(819200, at_ms(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, handle->index);
  EXPECT_EQ(again->generation, handle->generation + 1);

  Groups limited;
  limited.set_limit(1);
  ASSERT_TRUE(limited.insert(1, at_ms(0)));
  EXPECT_EQ(limited.insert(1, at_ms(0)).error(), DeliveryError::Capacity);
}

TEST(DeliveryRecovery, DuplicateSackBlocks) {
  using wire::tcp::SeqNumber;
  struct Case {
    const char* name;
    wire::tcp::SackRanges blocks;
    std::optional<std::uint64_t> bytes;
  };
  using Block = std::pair<std::uint32_t, std::uint32_t>;
  const Case cases[] = {
      {"below the ACK", {Block{500, 800}, std::nullopt, std::nullopt}, 300},
      {"ending at the ACK", {Block{900, 1000}, std::nullopt, std::nullopt}, 100},
      {"inside a second block", {Block{1200, 1300}, Block{1100, 1400}, std::nullopt}, 100},
      {"above the ACK, outside the second",
       {Block{1200, 1500}, Block{1100, 1400}, std::nullopt},
       std::nullopt},
      {"above the ACK alone", {Block{1200, 1300}, std::nullopt, std::nullopt}, std::nullopt},
      {"second beyond what was sent", {Block{1200, 1300}, Block{1100, 2500}, std::nullopt}, std::nullopt},
      {"empty first block", {Block{500, 500}, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recovery::dsack_bytes(SeqNumber(1000), SeqNumber(2000), c.blocks), c.bytes) << c.name;
  }
}

// One flow of one group, driven by emissions and acknowledgements at chosen instants.
struct FlowDriver {
  explicit FlowDriver(std::uint64_t backing = 819200) : backing(backing) {
    handle = *groups.insert(backing, at_ms(0));
    (void)flow.bind(handle, 819200);
  }
  Group& group() { return *groups.get(handle); }
  void ready(bool value) { ASSERT_TRUE(flow.set_ready(group(), value)); }
  void emit(std::size_t bytes, Instant now) {
    ASSERT_TRUE(flow.emitted(group(), next, bytes, now));
    next += bytes;
  }
  void ack_all(Instant now) {
    const std::size_t count = next - una;
    ASSERT_TRUE(flow.acknowledged(group(), next, una, count, now));
    una = next;
  }
  Report update(Instant now, std::uint64_t retained) {
    return *groups.update(handle, now, GroupInputs{retained, backing, 200000, std::nullopt, 1460});
  }

  std::uint64_t backing;
  Groups groups;
  GroupHandle handle;
  Flow flow;
  wire::tcp::SeqNumber una{1}, next{1};
};

TEST(DeliveryModel, ARateAndMinimumRttGiveATargetWithinTheBacking) {
  FlowDriver driver;
  driver.update(at_ms(0), 0);
  driver.ready(true);
  // 10 ms of RTT at 10 MB/s, over several rounds, with stalled growth to leave startup.
  std::int64_t t = 0;
  for (int round = 0; round < 12; ++round) {
    driver.emit(100000, at_ms(t));
    t += 10;
    driver.ack_all(at_ms(t));
    driver.update(at_ms(t), 0);
  }
  const Report report = driver.update(at_ms(t), 0);
  EXPECT_FALSE(report.startup);
  EXPECT_EQ(report.propagation_rtt_micros, 10000u);
  EXPECT_GT(report.bytes_per_second, 0u);
  EXPECT_GE(report.target_bytes, MIN_TARGET_BYTES);
  EXPECT_LE(report.target_bytes, driver.backing);
  EXPECT_EQ(report.delivered_bytes, 12u * 100000);
  EXPECT_EQ(report.original_outstanding_bytes, 0u);
}

TEST(DeliveryModel, ARetransmissionEndsStartupAtOnce) {
  FlowDriver driver;
  driver.update(at_ms(0), 0);
  driver.emit(5000, at_ms(0));
  ASSERT_TRUE(driver.group().in_startup());
  driver.flow.recovery_cause = true;
  ASSERT_TRUE(driver.flow.emitted(driver.group(), driver.una, 1000, at_ms(5)));
  EXPECT_FALSE(driver.group().in_startup());
  EXPECT_EQ(driver.group().recovery().timeout_retransmitted_payload_bytes, 1000u);
  EXPECT_EQ(driver.update(at_ms(5), 0).retransmitted_payload_bytes, 1000u);
}

TEST(DeliveryModel, TenSecondsWithoutSamplesWhileReadyResetsTheEstimate) {
  FlowDriver driver;
  driver.update(at_ms(0), 0);
  driver.ready(true);
  driver.emit(50000, at_ms(0));
  driver.ack_all(at_ms(20));
  ASSERT_TRUE(driver.group().min_rtt_micros());
  driver.update(at_ms(20), 0);
  driver.update(at_ms(20 + 9999), 0);
  EXPECT_TRUE(driver.group().min_rtt_micros());
  driver.update(at_ms(20 + 10000), 0);
  EXPECT_FALSE(driver.group().min_rtt_micros());
  EXPECT_EQ(driver.group().max_rate(), 0u);
  EXPECT_TRUE(driver.group().in_startup());
}

TEST(DeliveryModel, AProbeDrainsFirstThenHoldsAndEndsByItsDeadline) {
  FlowDriver driver;
  driver.update(at_ms(0), 0);
  driver.ready(true);
  driver.emit(50000, at_ms(0));
  driver.ack_all(at_ms(20));
  // Five seconds after that sample, with far more retained than half a BDP or 4 MSS, the
  // probe drains.
  driver.emit(1000, at_ms(5019));
  driver.update(at_ms(5019), 500000);
  EXPECT_EQ(driver.group().phase(), Phase::Normal);
  driver.update(at_ms(5020), 500000);
  EXPECT_EQ(driver.group().phase(), Phase::ProbeDraining);
  const Report draining = driver.update(at_ms(5021), 500000);
  ASSERT_TRUE(draining.wake_at);
  driver.update(at_ms(5022), 1000);
  EXPECT_EQ(driver.group().phase(), Phase::ProbeHolding);
  // No fresh sample: the probe ends at its deadline and holds the target from rising.
  driver.update(*draining.wake_at, 1000);
  EXPECT_EQ(driver.group().phase(), Phase::Normal);
  EXPECT_TRUE(driver.group().holding());
  EXPECT_EQ(driver.group().min_rtt_micros(), 20000u);
}

TEST(DeliveryModel, TheTargetFollowsTheRoundTripUnderLoadWithinFourTimesTheMinimum) {
  // One idle round trip of 2 ms, then rounds of 100,000 bytes whose round trip grows with
  // the load (as through a tunnel that batches): the target covers the rate times the
  // loaded round trip, not only times the idle one, and never more than four times it.
  struct Case {
    std::int64_t loaded_ms;
    std::uint64_t sized_by_ms;
  };
  const Case cases[] = {{2, 2}, {6, 6}, {20, 8}};
  for (const Case& c : cases) {
    FlowDriver driver;
    driver.update(at_ms(0), 0);
    driver.ready(true);
    driver.emit(1000, at_ms(0));
    driver.ack_all(at_ms(2));
    std::int64_t t = 2;
    for (int round = 0; round < 30; ++round) {
      driver.emit(100000, at_ms(t));
      t += c.loaded_ms;
      driver.ack_all(at_ms(t));
      driver.update(at_ms(t), 0);
    }
    const Report report = driver.update(at_ms(t), 0);
    ASSERT_EQ(report.propagation_rtt_micros, 2000u) << c.loaded_ms;
    const std::uint64_t bdp = report.bytes_per_second * static_cast<std::uint64_t>(c.sized_by_ms) / 1000;
    EXPECT_GE(report.target_bytes, bdp) << c.loaded_ms;
    EXPECT_LE(report.target_bytes, bdp * 2 + TARGET_HEADROOM_BYTES + MIN_TARGET_BYTES) << c.loaded_ms;
  }
}

}  // namespace delivery_test
}  // namespace brastack::socket::tcp::delivery
