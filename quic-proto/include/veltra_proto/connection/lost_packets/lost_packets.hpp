#pragma once
// A bounded memory of the packets declared lost in the current loss episode. When every one
// of them is acknowledged after all, the episode was spurious and the congestion controller
// may undo its reaction.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/clock.hpp"
#include "veltra_proto/connection/paths/rtt_estimator.hpp"
#include "veltra_proto/packet/header.hpp"
#include "veltra_proto/range_set/range.hpp"

namespace veltra_proto::connection::lost_packets {

using platform::Duration;
using platform::Instant;

inline constexpr std::string_view LOSS_EVIDENCE_LOG_TARGET = "veltra_proto::connection::loss_evidence";

// What acknowledging ranges revealed about packets declared lost.
struct SpuriousLossSummary {
  // Smallest acknowledged packet number among those declared lost.
  std::optional<std::uint64_t> smallest_lost;
  // Earliest send time among them.
  std::optional<Instant> earliest_sent;
  // The whole remembered episode was acknowledged.
  bool spurious = false;

  // Combines the answer for another range of the same ACK frame.
  void merge(const SpuriousLossSummary& other);

  friend bool operator==(const SpuriousLossSummary&, const SpuriousLossSummary&) = default;
};

class LostPackets {
 public:
  static constexpr std::size_t CAPACITY = 16'384;

  // A packet declared lost that the controller can use. A packet sent after the episode
  // began starts a new episode. A full memory marks the episode incomplete instead of
  // growing.
  void insert(SpaceId space, std::uint64_t packet_number, Instant sent, Instant now);
  // Removes the remembered packets of space within range (half-open), logging each.
  SpuriousLossSummary acknowledge_range(SpaceId space, Range range, Instant now);
  // A loss the memory cannot account for (or an ECN-CE increase): the episode can no longer
  // be proven spurious.
  void invalidate(Instant now);
  // Forgets entries sent more than 2 × (RTT + max(4 × variation, 1 ms)) before now; the
  // episode is then incomplete.
  void age_out(Instant now, const paths::RttEstimator& rtt);
  // The path changed: a clean slate.
  void reset_for_path_change();

  std::size_t size() const { return by_packet_.size(); }
  bool incomplete() const { return incomplete_; }
  std::optional<Instant> episode_start() const { return episode_start_; }

 private:
  void clear();

  std::optional<Instant> episode_start_;
  std::map<std::pair<SpaceId, std::uint64_t>, Instant> by_packet_;
  std::set<std::tuple<Instant, SpaceId, std::uint64_t>> by_time_;
  bool incomplete_ = false;
};

}  // namespace veltra_proto::connection::lost_packets
