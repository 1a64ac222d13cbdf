#pragma once
// Round-trip time estimation (RFC 9002 §5), plus an optional second track fed only by
// non-zero samples that adaptive loss detection uses.

#include <cstdint>
#include <optional>

#include "platform/clock.hpp"
#include "veltra_proto/packet/header.hpp"

namespace veltra_proto::connection::paths {

using platform::Duration;

// The ack-delay-adjusted track.
struct AdjustedRtt {
  Duration prev_smoothed{};
  Duration smoothed{};
  Duration latest{};
  Duration min{};
  bool sampled = false;

  friend bool operator==(const AdjustedRtt&, const AdjustedRtt&) = default;
};

class RttEstimator {
 public:
  // Before any sample: latest and min are the initial RTT, the variation half of it.
  RttEstimator(Duration initial_rtt, bool adjusted_track);

  // One RTT sample with the peer's ack delay (already capped by the caller).
  void update(Duration ack_delay, Duration rtt);

  // The smoothed RTT, or the latest sample before the first one.
  Duration get() const { return smoothed_.value_or(latest_); }
  Duration latest() const { return latest_; }
  std::optional<Duration> smoothed() const { return smoothed_; }
  Duration var() const { return var_; }
  Duration min() const { return min_; }
  const std::optional<AdjustedRtt>& adjusted() const { return adjusted_; }

  // The RTT base of loss detection: max(previous smoothed, latest) of the adjusted track
  // when there is one, else max(latest, smoothed).
  Duration loss_rtt() const;
  // The probe timeout before backoff and ack delay: get() + max(4 × var, 1 ms), saturating.
  Duration pto_base() const;

 private:
  Duration latest_;
  std::optional<Duration> smoothed_;
  Duration var_;
  Duration min_;
  std::optional<AdjustedRtt> adjusted_;
};

// The ack delay an ACK frame reports, for an RTT sample: the delay field scaled by the peer's
// ack_delay_exponent, in microseconds, at most the peer's max ACK delay; 0 outside the Data
// space (RFC 9002 §5.3).
Duration peer_ack_delay(std::uint64_t delay_field, std::uint64_t ack_delay_exponent, Duration max_ack_delay,
                        SpaceId space);

}  // namespace veltra_proto::connection::paths
