#include "veltra_proto/congestion/hystart.hpp"

#include <algorithm>

namespace veltra_proto::congestion {

Duration HyStart::rtt_threshold(Duration last_round_min) {
  return std::clamp(last_round_min / MIN_RTT_DIVISOR, MIN_RTT_THRESH, MAX_RTT_THRESH);
}

bool HyStart::on_ack(const ApplicationAck& ack) {
  if (phase_ == Phase::Done) return false;
  if (last_largest_acked_ && ack.largest_acked <= *last_largest_acked_) return false;
  last_largest_acked_ = ack.largest_acked;

  const std::uint64_t end = ack.next_packet_number == 0 ? 0 : ack.next_packet_number - 1;
  if (!window_end_) window_end_ = end;

  if (ack.rtt_sample && ack.rtt_sample->count() != 0) {
    current_round_min_rtt_ = current_round_min_rtt_ ? std::min(*current_round_min_rtt_, *ack.rtt_sample)
                                                    : *ack.rtt_sample;
    if (rtt_sample_count_ < 255) ++rtt_sample_count_;
    if (rtt_sample_count_ >= N_RTT_SAMPLE) {
      if (phase_ == Phase::SlowStart && last_round_min_rtt_) {
        const Duration threshold = rtt_threshold(*last_round_min_rtt_);
        if (*current_round_min_rtt_ >= *last_round_min_rtt_ + threshold) {
          phase_ = Phase::ConservativeSlowStart;
          baseline_ = current_round_min_rtt_;
          growth_carry = 0;
          css_rounds_ = 0;
        }
      } else if (phase_ == Phase::ConservativeSlowStart && *current_round_min_rtt_ < *baseline_) {
        phase_ = Phase::SlowStart;
        baseline_.reset();
      }
    }
  }

  if (ack.largest_acked < *window_end_) return false;

  // The round ended.
  if (phase_ == Phase::ConservativeSlowStart && css_rounds_ < 255) ++css_rounds_;
  window_end_ = end > ack.largest_acked ? std::optional<std::uint64_t>(end) : std::nullopt;
  last_round_min_rtt_ = current_round_min_rtt_;
  current_round_min_rtt_.reset();
  rtt_sample_count_ = 0;
  if (phase_ == Phase::ConservativeSlowStart && css_rounds_ >= CSS_ROUNDS) {
    phase_ = Phase::Done;
    return true;
  }
  return false;
}

}  // namespace veltra_proto::congestion
