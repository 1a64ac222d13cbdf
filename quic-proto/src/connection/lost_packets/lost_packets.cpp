/*
 * Remembers packets declared lost so that a late acknowledgement can show the loss was spurious.
 * insert records them in two indexes, by space and number and by send time, and acknowledge_range
 * takes them out; both indexes must hold the same packets. Losses are grouped into episodes, and
 * incomplete_ marks one whose record has gaps, so that it cannot be judged spurious as a whole.
 */
#include "veltra_proto/connection/lost_packets/lost_packets.hpp"

#include <algorithm>
#include <chrono>

#include "congestion/arith.hpp"
#include "platform/log.hpp"

namespace veltra_proto::connection::lost_packets {

void SpuriousLossSummary::merge(const SpuriousLossSummary& other) {
  if (other.smallest_lost && (!smallest_lost || *other.smallest_lost < *smallest_lost)) {
    smallest_lost = other.smallest_lost;
  }
  if (other.earliest_sent && (!earliest_sent || *other.earliest_sent < *earliest_sent)) {
    earliest_sent = other.earliest_sent;
  }
  spurious = spurious || other.spurious;
}

void LostPackets::clear() {
  by_packet_.clear();
  by_time_.clear();
}

void LostPackets::insert(SpaceId space, std::uint64_t packet_number, Instant sent, Instant now) {
  // An episode starts when its first loss is recorded, so packets sent up to then belong to it and
  // one sent later opens a new episode.
  if (!episode_start_ || sent > *episode_start_) {
    clear();
    incomplete_ = false;
    episode_start_ = now;
  }
  if (by_packet_.size() >= CAPACITY) {
    incomplete_ = true;
    return;
  }
  // A duplicate key must not reach by_time_, or the two indexes would drift apart.
  if (by_packet_.emplace(std::pair{space, packet_number}, sent).second) by_time_.emplace(sent, space, packet_number);
}

SpuriousLossSummary LostPackets::acknowledge_range(SpaceId space, Range range, Instant now) {
  SpuriousLossSummary summary;
  if (range.empty()) return summary;
  auto it = by_packet_.lower_bound({space, range.start});
  const auto end = by_packet_.lower_bound({space, range.end});
  bool found = false;
  while (it != end) {
    // Copied, because the entry is erased below while its values are still needed.
    const auto [key, sent] = *it;
    VLOG_DEBUG(LOSS_EVIDENCE_LOG_TARGET, "Previously lost packet acknowledged", {"space", debug_name(space)},
               {"packet_number", key.second},
               {"sent_age_us", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                              congestion::saturating_since(now, sent))
                                                              .count())});
    by_time_.erase({sent, space, key.second});
    it = by_packet_.erase(it);
    if (!found) summary.smallest_lost = key.second;  // ascending: the first is the smallest
    if (!summary.earliest_sent || sent < *summary.earliest_sent) summary.earliest_sent = sent;
    found = true;
  }
  // Needs at least one hit in this range and no packet left in any space.
  summary.spurious = found && by_packet_.empty() && !incomplete_;
  return summary;
}

// Packets sent up to now but reported lost later still join this incomplete episode, so they
// cannot yield a spurious verdict.
void LostPackets::invalidate(Instant now) {
  clear();
  incomplete_ = true;
  episode_start_ = now;
}

void LostPackets::age_out(Instant now, const paths::RttEstimator& rtt) {
  const Duration max_age = congestion::sat_mul(rtt.pto_base(), 2);
  while (!by_time_.empty()) {
    // These names refer into the set entry, so by_packet_ has to be erased first, while they are
    // still valid.
    const auto& [sent, space, number] = *by_time_.begin();
    if (congestion::saturating_since(now, sent) <= max_age) break;
    by_packet_.erase({space, number});
    by_time_.erase(by_time_.begin());
    incomplete_ = true;
  }
}

void LostPackets::reset_for_path_change() {
  clear();
  episode_start_.reset();
  incomplete_ = false;
}

}  // namespace veltra_proto::connection::lost_packets
