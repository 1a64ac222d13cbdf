#pragma once
// One direction of a simulated path. A datagram offered to a link goes, in this order,
// through: the link being up, the MTU (larger datagrams vanish, as on a path that drops
// instead of fragmenting), random loss, the bottleneck (a drop-tail queue of `queue_limit`
// bytes served at `rate`), CE marking, the propagation delay, reordering and duplication.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "platform/clock.hpp"
#include "quic_sim/random.hpp"
#include "veltra_proto/ecn_codepoint.hpp"

namespace quic_sim {

using platform::Duration;
using platform::Instant;
using veltra_proto::EcnCodepoint;

// Bytes per second of a rate given in megabits per second.
constexpr std::uint64_t mbit_per_second(double megabits) {
  return static_cast<std::uint64_t>(megabits * 1'000'000.0 / 8.0);
}

struct LinkConfig {
  Duration delay{};  // one-way propagation delay
  std::uint64_t rate = 0;  // bottleneck bytes per second; 0 is unlimited (no queue)
  std::uint64_t queue_limit = std::numeric_limits<std::uint64_t>::max();  // bytes
  double loss = 0.0;  // probability that a datagram is lost
  double reorder = 0.0;  // probability that a datagram is held back by reorder_delay
  Duration reorder_delay{};
  double duplicate = 0.0;  // probability that a datagram arrives twice
  std::optional<std::size_t> mtu{};  // largest datagram payload that passes
  double ce_mark = 0.0;  // probability that an ECN-capable datagram is marked CE
  // Queue length in bytes from which ECN-capable datagrams are marked CE (an AQM).
  std::optional<std::uint64_t> ce_threshold{};
  bool up = true;  // a link that is down drops everything (a blackout)
};

struct LinkStats {
  std::uint64_t offered = 0;
  std::uint64_t offered_bytes = 0;
  std::uint64_t delivered = 0;  // arrived at the far end so far, duplicates included
  std::uint64_t delivered_bytes = 0;
  std::uint64_t lost = 0;
  std::uint64_t dropped_mtu = 0;
  std::uint64_t dropped_queue = 0;
  std::uint64_t dropped_down = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t ce_marked = 0;
  std::uint64_t max_queue_bytes = 0;
};

enum class Fate : std::uint8_t { Delivered, Lost, DroppedMtu, DroppedQueue, DroppedDown };

// What the link does with one datagram.
struct Passage {
  Fate fate = Fate::Delivered;
  Instant arrival{};
  std::optional<EcnCodepoint> ecn;  // as it arrives: CE when marked
  bool reordered = false;
  bool duplicated = false;  // a second copy arrives at the same instant
};

class Link {
 public:
  Link(LinkConfig config, std::uint64_t seed) : config_(config), random_(seed) {}

  // Changes take effect for datagrams offered from now on; queued ones keep their times.
  LinkConfig& config() { return config_; }
  const LinkConfig& config() const { return config_; }
  const LinkStats& stats() const { return stats_; }

  Passage offer(Instant now, std::size_t size, std::optional<EcnCodepoint> ecn);
  // The simulator reports each copy that reaches the far end.
  void count_arrival(std::size_t size);
  // Bytes waiting at the bottleneck at `now` (including the one being serialised).
  std::uint64_t queued_bytes(Instant now);

 private:
  LinkConfig config_;
  SimRandom random_;
  LinkStats stats_;
  std::deque<std::pair<Instant, std::size_t>> queue_;  // departure time and size
  std::uint64_t queue_bytes_ = 0;
  Instant last_departure_{};
};

}  // namespace quic_sim
