#pragma once
// HyStart++ (RFC 9406): leaves slow start when the round-trip time rises, through a phase of
// conservative growth that undoes itself if the rise was a false alarm.

#include <cstdint>
#include <optional>

#include "veltra_proto/congestion/controller.hpp"

namespace veltra_proto::congestion {

class HyStart {
 public:
  enum class Phase : std::uint8_t { SlowStart, ConservativeSlowStart, Done };

  static constexpr std::uint8_t N_RTT_SAMPLE = 8;
  static constexpr Duration MIN_RTT_THRESH = std::chrono::milliseconds(4);
  static constexpr Duration MAX_RTT_THRESH = std::chrono::milliseconds(16);
  static constexpr std::uint32_t MIN_RTT_DIVISOR = 8;
  static constexpr std::uint8_t CSS_ROUNDS = 5;
  // Conservative slow start grows by a sixteenth of what plain slow start would.
  static constexpr std::uint64_t CSS_GROWTH_DIVISOR = 16;

  // Feeds one Data-space ACK; true when slow start ends (the caller sets ssthresh).
  bool on_ack(const ApplicationAck& ack);
  // A congestion event ends HyStart for good.
  void finish() { phase_ = Phase::Done; }

  Phase phase() const { return phase_; }
  bool in_conservative_slow_start() const { return phase_ == Phase::ConservativeSlowStart; }
  std::optional<Duration> baseline_rtt() const { return baseline_; }
  std::uint8_t css_rounds() const { return css_rounds_; }

  // The remainder of acknowledged bytes not yet turned into window growth (0..15).
  std::uint64_t growth_carry = 0;

  // threshold = last round's minimum / 8, clamped to [4 ms, 16 ms].
  static Duration rtt_threshold(Duration last_round_min);

 private:
  std::optional<std::uint64_t> window_end_;
  std::optional<std::uint64_t> last_largest_acked_;
  std::optional<Duration> last_round_min_rtt_;
  std::optional<Duration> current_round_min_rtt_;
  Phase phase_ = Phase::SlowStart;
  std::optional<Duration> baseline_;  // set in conservative slow start
  std::uint8_t css_rounds_ = 0;
  std::uint8_t rtt_sample_count_ = 0;
};

}  // namespace veltra_proto::congestion
