/*
 * Estimates round-trip time from ACK samples and derives the durations used for loss detection and
 * probe timeouts. The main track follows RFC 9002, and an optional adjusted track, updated from
 * the same samples, takes over in loss_rtt when present. peer_ack_delay turns the peer's encoded
 * delay into a bounded duration.
 */
#include "veltra_proto/connection/paths/rtt_estimator.hpp"

#include <algorithm>
#include <chrono>

#include "congestion/arith.hpp"

namespace veltra_proto::connection::paths {

namespace rtt_detail {

// (7 × smoothed + sample) / 8, exact in nanoseconds, truncating.
Duration ewma(Duration smoothed, Duration sample) {
  // The 128-bit sum cannot overflow. For example, 100 smoothed with a sample of 60 gives 760 / 8 =
  // 95.
  const __int128 sum = static_cast<__int128>(smoothed.count()) * 7 + sample.count();
  return Duration(static_cast<Duration::rep>(sum / 8));
}

}  // namespace rtt_detail

RttEstimator::RttEstimator(Duration initial_rtt, bool adjusted_track)
    : latest_(initial_rtt), var_(initial_rtt / 2), min_(initial_rtt) {
  if (adjusted_track) adjusted_ = AdjustedRtt{Duration::zero(), initial_rtt, initial_rtt, initial_rtt, false};
}

void RttEstimator::update(Duration ack_delay, Duration rtt) {
  // A zero sample would pin the minimum of this track at zero, so it is skipped.
  if (adjusted_ && rtt != Duration::zero()) {
    AdjustedRtt& a = *adjusted_;
    if (!a.sampled) {
      a.min = a.latest = a.smoothed = rtt;
      a.sampled = true;
    } else {
      a.min = std::min(a.min, rtt);
      // min is updated first, so the difference is never negative. With a minimum of 40 ms and a
      // delay of 10 ms, a 60 ms sample counts as 50, but 45 stays 45 because it is only 5 above
      // the minimum.
      const Duration sample = ack_delay < rtt && rtt - a.min >= ack_delay ? rtt - ack_delay : rtt;
      a.prev_smoothed = a.smoothed;
      a.latest = sample;
      a.smoothed = rtt_detail::ewma(a.smoothed, sample);
    }
  }

  latest_ = rtt;
  min_ = std::min(min_, rtt);
  // The first sample replaces the assumed values, including a min_ that may be lower than anything
  // measured, and its ack delay is ignored.
  if (!smoothed_) {
    smoothed_ = rtt;
    var_ = rtt / 2;
    min_ = rtt;
    return;
  }
  // RFC 9002 §5.3: the ack delay counts only while it leaves at least min_rtt.
  const Duration adjusted = congestion::sat_add(min_, ack_delay) <= rtt ? rtt - ack_delay : rtt;
  const Duration deviation = *smoothed_ > adjusted ? *smoothed_ - adjusted : adjusted - *smoothed_;
  // Uses the deviation from the old smoothed value, so smoothed_ must be updated last. A variance
  // of 20 and a deviation of 8 give 68 / 4 = 17.
  var_ = Duration(static_cast<Duration::rep>((static_cast<__int128>(var_.count()) * 3 + deviation.count()) / 4));
  smoothed_ = rtt_detail::ewma(*smoothed_, adjusted);
}

Duration RttEstimator::loss_rtt() const {
  if (adjusted_) return std::max(adjusted_->prev_smoothed, adjusted_->latest);
  return std::max(latest_, get());
}

// An RTT of 100 ms with a variance of 5 ms gives 120 ms. The 1 ms floor keeps a margin when the
// variance is close to zero.
Duration RttEstimator::pto_base() const {
  const Duration floor = std::chrono::milliseconds(1);
  return congestion::sat_add(get(), std::max(congestion::sat_mul(var_, 4), floor));
}

Duration peer_ack_delay(std::uint64_t delay_field, std::uint64_t ack_delay_exponent, Duration max_ack_delay,
                        SpaceId space) {
  if (space != SpaceId::Data) return Duration::zero();
  // Whatever the peer writes, the result never exceeds max_ack_delay: compare before scaling
  // so that no shift or conversion can overflow.
  const auto cap_micros = static_cast<std::uint64_t>(
      std::max<Duration::rep>(std::chrono::duration_cast<std::chrono::microseconds>(max_ack_delay).count(), 0));
  // Shifting a 64-bit value by 64 or more is undefined.
  const std::uint64_t exponent = std::min<std::uint64_t>(ack_delay_exponent, 63);
  // With a maximum of 25 ms and an exponent of 3, the bound is 25000 >> 3 = 3125: a field of 3125
  // gives 25000 µs and anything larger gets the cap.
  const std::uint64_t micros = delay_field > (cap_micros >> exponent) ? cap_micros : delay_field << exponent;
  return std::min(Duration(std::chrono::microseconds(micros)), max_ack_delay);
}

}  // namespace veltra_proto::connection::paths
