#pragma once
// The paths the tunnels run over. This kernel has no netem, so every tunnel's UDP goes
// through the impairment proxy: the road's twice (device to relay, relay to host), each
// carrying half of the path, a baseline's once between its two ends. Loss and reordering
// apply to each direction.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "quic_sim/link.hpp"

namespace main_road_bench {

using namespace std::chrono_literals;

// How long a reordered datagram is held back: enough to land behind those sent up to a
// few milliseconds after it at the rates measured here.
constexpr std::chrono::milliseconds REORDER_HOLD{4};

// How long the road runs on a path whose round trip differs from the one before it before the
// first measure. The road's connections outlive a path change, as no real connection sees its
// path's base round trip jump tenfold; their controllers keep the smallest round trip they saw
// for 10 s (BBR's min-RTT filter), so without the wait the first test of a path measures a
// window sized for the previous path, not the road on this one. A baseline's TCP starts afresh
// with each test.
constexpr std::chrono::seconds ROUND_TRIP_SETTLE{11};

struct PathSpec {
  std::string name;  // as ROAD_BENCH_PATHS names it
  std::string label;
  std::chrono::milliseconds round_trip{};
  double loss = 0;
  double reorder = 0;
  bool impaired = true;  // the plain kernel link runs only on a path that is not

  // One direction of the whole path.
  quic_sim::LinkConfig one_way() const {
    return {.delay = round_trip / 2, .loss = loss, .reorder = reorder, .reorder_delay = reorder > 0 ? REORDER_HOLD : 0ms};
  }
};

inline const std::vector<PathSpec>& all_paths() {
  static const std::vector<PathSpec> paths = {
      {"lan", "no impairment (proxies pass everything)", 0ms, 0, 0, false},
      {"40ms", "40 ms round trip", 40ms, 0, 0},
      {"40ms-loss1", "40 ms round trip, 1 % loss", 40ms, 0.01, 0},
      {"100ms", "100 ms round trip", 100ms, 0, 0},
      {"100ms-loss1", "100 ms round trip, 1 % loss", 100ms, 0.01, 0},
      {"40ms-reorder2", "40 ms round trip, 2 % held back 4 ms", 40ms, 0, 0.02},
  };
  return paths;
}

// The paths named, in the table's order; every impaired one when none is named.
inline std::vector<PathSpec> chosen_paths(const std::vector<std::string>& names) {
  std::vector<PathSpec> chosen;
  for (const PathSpec& path : all_paths()) {
    const bool named = std::find(names.begin(), names.end(), path.name) != names.end();
    if (names.empty() ? path.impaired : named) chosen.push_back(path);
  }
  return chosen;
}

}  // namespace main_road_bench
