#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "veltra_proto/connection/mtud/mtu_discovery.hpp"

namespace veltra_proto::connection::mtud {
namespace {

using namespace std::chrono_literals;

const Instant T0 = Instant(100s);

MtuDiscovery default_discovery(std::optional<std::uint16_t> peer_limit = std::nullopt) {
  return MtuDiscovery::enabled(1200, 1200, peer_limit, MtuSearchSettings{});
}

// Drives the search: each probe is acknowledged or lost as the script says (true: lost).
// Returns the probe sizes in the order they were sent.
std::vector<std::uint16_t> run(MtuDiscovery& mtud, const std::vector<bool>& losses, Instant now = T0) {
  std::vector<std::uint16_t> probes;
  std::uint64_t next_number = 1000;
  for (bool lost : losses) {
    const auto size = mtud.poll_transmit(now, next_number);
    if (!size) break;
    probes.push_back(*size);
    EXPECT_EQ(mtud.in_flight_probe(), next_number);
    EXPECT_EQ(mtud.poll_transmit(now, next_number + 1), std::nullopt);  // one probe at a time
    if (lost) {
      mtud.on_probe_lost();
    } else {
      EXPECT_TRUE(mtud.on_acked(SpaceId::Data, next_number, *size));
      EXPECT_EQ(mtud.current_mtu(), *size);
    }
    next_number += 10;
  }
  return probes;
}

TEST(MtuDiscoveryTest, BinarySearchUpToTheCeilingThenPausesForTheInterval) {
  MtuDiscovery mtud = default_discovery();
  EXPECT_EQ(run(mtud, std::vector<bool>(10, false)), (std::vector<std::uint16_t>{1326, 1389, 1420, 1452}));
  EXPECT_EQ(mtud.current_mtu(), 1452);
  EXPECT_EQ(mtud.phase(), MtuDiscovery::Phase(MtuDiscovery::Complete{T0 + 600s}));
  EXPECT_EQ(mtud.poll_transmit(T0 + 599s, 1), std::nullopt);
  // 600 s later a new search starts from 1452 and finds nothing to probe.
  EXPECT_EQ(mtud.poll_transmit(T0 + 600s, 1), std::nullopt);
  EXPECT_EQ(mtud.phase(), MtuDiscovery::Phase(MtuDiscovery::Complete{T0 + 1200s}));
}

TEST(MtuDiscoveryTest, ScriptedProbeLosses) {
  struct Case {
    const char* name;
    std::vector<bool> losses;
    std::vector<std::uint16_t> probes;
    std::uint16_t mtu;
  };
  const std::vector<Case> cases = {
      // Two losses are resent at the same size; the third gives the size up, and the next
      // probe halves the interval below it: (1200 + 1325) / 2.
      {"1326 fails", {true, true, true, false, false, false, false, false},
       {1326, 1326, 1326, 1262, 1293, 1325}, 1325},  // 1309 is within 20 of 1293: the top is tried
      {"lost twice, then through", {true, true, false, false, false, false}, {1326, 1326, 1326, 1389, 1420, 1452}, 1452},
      // 1452 itself fails: (1420 + 1451) / 2 is 1435, 15 from 1452, and 1451 is below it.
      {"the ceiling fails", {false, false, false, true, true, true, false}, {1326, 1389, 1420, 1452, 1452, 1452}, 1420},
      {"everything fails", std::vector<bool>(30, true),
       {1326, 1326, 1326, 1262, 1262, 1262, 1230, 1230, 1230}, 1200},
  };
  for (const auto& c : cases) {
    MtuDiscovery mtud = default_discovery();
    EXPECT_EQ(run(mtud, c.losses), c.probes) << c.name;
    EXPECT_EQ(mtud.current_mtu(), c.mtu) << c.name;
  }
}

TEST(MtuDiscoveryTest, ThePeersLimitCapsTheSearch) {
  MtuDiscovery mtud = default_discovery(1300);
  EXPECT_EQ(run(mtud, std::vector<bool>(10, false)), (std::vector<std::uint16_t>{1250, 1275, 1300}));
  MtuDiscovery later = default_discovery();
  later.apply_peer_payload_limit(100'000);  // capped at 65535
  EXPECT_EQ(later.peer_payload_limit(), 65535);
  later.apply_peer_payload_limit(1250);
  EXPECT_EQ(run(later, std::vector<bool>(10, false)), (std::vector<std::uint16_t>{1225, 1250}));
}

TEST(MtuDiscoveryTest, DisabledNeverProbesAndOtherSpacesAreIgnored) {
  MtuDiscovery off = MtuDiscovery::disabled(1200, 1200, std::nullopt);
  EXPECT_EQ(off.poll_transmit(T0, 1), std::nullopt);
  EXPECT_FALSE(off.is_enabled());

  MtuDiscovery mtud = default_discovery();
  ASSERT_EQ(mtud.poll_transmit(T0, 7), 1326);
  EXPECT_FALSE(mtud.on_acked(SpaceId::Handshake, 7, 1326));
  EXPECT_EQ(mtud.in_flight_probe(), 7u);
  EXPECT_FALSE(mtud.on_acked(SpaceId::Data, 6, 1200));  // not the probe
  EXPECT_EQ(mtud.current_mtu(), 1200);
}

// Each burst is a run of consecutive lost packets of the given size.
void lose_burst(MtuDiscovery& mtud, std::uint64_t first, std::uint16_t size, int count = 2) {
  for (int i = 0; i < count; ++i) mtud.on_non_probe_lost(first + static_cast<std::uint64_t>(i), size);
}

TEST(MtuDiscoveryTest, FourSuspiciousBurstsAreABlackHole) {
  MtuDiscovery mtud = default_discovery();
  run(mtud, std::vector<bool>(2, false));  // MTU 1389
  ASSERT_EQ(mtud.current_mtu(), 1389);
  for (std::uint64_t burst = 0; burst < 3; ++burst) lose_burst(mtud, 2000 + burst * 10, 1389);
  EXPECT_FALSE(mtud.black_hole_detected(T0));
  EXPECT_EQ(mtud.black_hole_watch().suspect_bursts().size(), 3u);

  lose_burst(mtud, 2100, 1389);
  EXPECT_TRUE(mtud.black_hole_detected(T0));
  EXPECT_EQ(mtud.current_mtu(), 1200);
  EXPECT_TRUE(mtud.black_hole_watch().suspect_bursts().empty());
  EXPECT_EQ(mtud.phase(), MtuDiscovery::Phase(MtuDiscovery::Complete{T0 + 60s}));
  EXPECT_EQ(mtud.poll_transmit(T0 + 59s, 1), std::nullopt);
  EXPECT_EQ(mtud.poll_transmit(T0 + 60s, 1), 1326);  // the search starts again from the floor
}

TEST(MtuDiscoveryTest, WhatIsNotSuspicious) {
  struct Case {
    const char* name;
    void (*script)(MtuDiscovery&);
    std::size_t suspect;
  };
  const std::vector<Case> cases = {
      {"packets no larger than the floor",
       [](MtuDiscovery& m) {
         for (std::uint64_t b = 0; b < 6; ++b) lose_burst(m, b * 10, 1200);
       },
       0},
      {"a burst with one small packet counts by its smallest",
       [](MtuDiscovery& m) {
         m.on_non_probe_lost(1, 1400);
         m.on_non_probe_lost(2, 900);
       },
       0},
      {"consecutive numbers are one burst",
       [](MtuDiscovery& m) { lose_burst(m, 0, 1400, 8); },
       1},
      {"a larger packet acknowledged after the losses clears them",
       [](MtuDiscovery& m) {
         lose_burst(m, 0, 1300);
         lose_burst(m, 10, 1400);
         m.black_hole_detected(T0);  // finishes the open burst
         m.on_acked(SpaceId::Data, 30, 1350);
       },
       1},
      {"a burst older than a confirmed larger packet",
       [](MtuDiscovery& m) {
         m.on_acked(SpaceId::Data, 50, 1400);
         lose_burst(m, 10, 1300);
       },
       0},
      {"a burst older than the confirmation but larger than it",
       [](MtuDiscovery& m) {
         m.on_acked(SpaceId::Data, 50, 1300);
         lose_burst(m, 10, 1400);
       },
       1},
  };
  for (const auto& c : cases) {
    MtuDiscovery mtud = default_discovery();
    c.script(mtud);
    EXPECT_FALSE(mtud.black_hole_detected(T0)) << c.name;
    // black_hole_detected clears nothing unless it fires, so the count is still there.
    EXPECT_EQ(mtud.black_hole_watch().suspect_bursts().size(), c.suspect) << c.name;
  }
}

TEST(MtuDiscoveryTest, AFifthSuspiciousBurstReplacesTheSmallestWhenLarger) {
  BlackHoleWatch watch(1200);
  for (std::uint16_t size : {1300, 1250, 1400, 1350}) {
    watch.on_non_probe_lost(size, size);  // far-apart numbers: one burst each
  }
  watch.on_non_probe_lost(5000, 1280);
  watch.on_non_probe_lost(6000, 1500);  // finishes 1280: replaces 1250
  std::vector<std::uint16_t> bursts(watch.suspect_bursts().begin(), watch.suspect_bursts().end());
  std::sort(bursts.begin(), bursts.end());
  EXPECT_EQ(bursts, (std::vector<std::uint16_t>{1280, 1300, 1350, 1400}));
  EXPECT_EQ(watch.confirmed_mtu(), 1200);  // suspicious losses after the last confirmation
  EXPECT_TRUE(watch.black_hole_detected());
}

}  // namespace
}  // namespace veltra_proto::connection::mtud
