/*
 * Decides when received packets must be acknowledged and holds the ranges to report. Ack-eliciting
 * packets either start a wait or demand an acknowledgement at once, through their count or through
 * reordering. Writing the acknowledgement resets the counters and the wait, while the ranges stay
 * until they are forgotten separately.
 */
#include "veltra_proto/connection/spaces/pending_acks.hpp"

#include <algorithm>
#include <limits>

#include "congestion/arith.hpp"

namespace veltra_proto::connection::spaces {

using congestion::sat_add;

// Returns true only when this packet starts the wait for a delayed acknowledgement; a wait already
// running, or an acknowledgement already due, gives false.
bool PendingAcks::packet_received(Instant now, std::uint64_t number, bool ack_eliciting,
                                  const DuplicateWindow& dedup) {
  if (!ack_eliciting) {
    non_eliciting_since_ack_ = sat_add(non_eliciting_since_ack_, 1);
    return false;
  }
  // Read before the update below, since the reordering check needs the largest number from before
  // this packet.
  const std::uint64_t previous_largest = largest_eliciting_received_.value_or(0);
  largest_eliciting_received_ = std::max(largest_eliciting_received_.value_or(number), number);

  eliciting_since_ack_ = sat_add(eliciting_since_ack_, 1);
  if (eliciting_since_ack_ > ack_eliciting_threshold_) ack_now_ = true;
  if (out_of_order(number, previous_largest, dedup)) ack_now_ = true;

  if (first_eliciting_since_ack_ || ack_due()) return false;
  first_eliciting_since_ack_ = now;
  return true;
}

bool PendingAcks::out_of_order(std::uint64_t number, std::uint64_t previous_largest,
                               const DuplicateWindow& dedup) const {
  // A threshold of zero turns off immediate acknowledgements for reordering.
  if (reordering_threshold_ == 0) return false;
  if (reordering_threshold_ == 1) {
    // RFC 9000 §13.2.1: an older packet, or a gap just before this one.
    if (number < previous_largest) return true;
    return previous_largest < number && dedup.smallest_missing({previous_largest + 1, number}).has_value();
  }
  // Acknowledge at once when that lets the sender declare a packet lost: a missing number
  // that is now at least the threshold below the largest.
  if (!largest_acked_ || *largest_acked_ < reordering_threshold_) return false;
  // Gaps below this were already reportable by the last acknowledgement. With threshold 3 and
  // largest acknowledged 10 the search starts at 8; if 9 is missing and 12 is now the largest, 12
  // - 9 reaches 3 and the result is true.
  const std::uint64_t largest_reported = *largest_acked_ - reordering_threshold_ + 1;
  const std::uint64_t largest = *largest_eliciting_received_;
  const auto missing = dedup.smallest_missing({largest_reported, largest});
  return missing && largest - *missing >= reordering_threshold_;
}

void PendingAcks::add_received(std::uint64_t number, Instant now) {
  ranges_.insert_one(number);
  // A late, lower number leaves this alone, so the reported delay belongs to the largest packet.
  if (!newest_packet_ || number > newest_packet_->first) newest_packet_ = {number, now};
  // Bounds the memory that a peer leaving many gaps can take up.
  if (ranges_.size() > MAX_RANGES) ranges_.remove(ranges_[0]);
}

void PendingAcks::check_non_eliciting_run() {
  if (non_eliciting_since_ack_ > MAX_NON_ELICITING_RUN) ack_now_ = true;
}

void PendingAcks::on_acks_written() {
  ack_now_ = false;
  eliciting_since_ack_ = 0;
  non_eliciting_since_ack_ = 0;
  first_eliciting_since_ack_.reset();
  // The next reordering check measures from what this acknowledgement reported.
  largest_acked_ = largest_eliciting_received_;
}

Duration PendingAcks::delay_since_largest(Instant now) const {
  if (!newest_packet_) return Duration::zero();
  return congestion::saturating_since(now, newest_packet_->second);
}

void PendingAcks::forget_through(std::uint64_t number) {
  // Here number + 1 would wrap to 0 and give an empty range, so everything is cleared directly.
  if (number == std::numeric_limits<std::uint64_t>::max()) {
    ranges_.clear();
    return;
  }
  ranges_.remove({0, number + 1});
}

}  // namespace veltra_proto::connection::spaces
