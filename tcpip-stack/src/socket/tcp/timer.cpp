/*
 * Derives a retransmission timeout from measured round trips and tracks when a connection's timer
 * is due. A sample runs from on_send to the on_ack that reaches its sequence number, unless
 * on_retransmit discards it, since an ack could then answer either copy. Each finished sample
 * recomputes rto_ms_, and on_rto sets it from the expired delay instead. Timer is in one kind_ at
 * a time, which decides whether its deadlines count.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include "brastack/socket/tcp.hpp"
#include "log_target.hpp"
#include "platform/log.hpp"

namespace brastack::socket::tcp {

void RttEstimator::on_send(Instant now, SeqNumber seq) noexcept {
  // Only a number above the highest sent so far can start a sample, so resent data is not timed.
  if (max_seq_sent_ && !(seq > *max_seq_sent_)) return;
  max_seq_sent_ = seq;
  if (!running_) {
    running_ = std::pair{now, seq};
    VLOG_TRACE(TCP_LOG, "rtte: sampling at seq=" + seq.to_string());
  }
}

void RttEstimator::sample(std::uint32_t rtt_ms) noexcept {
  if (!have_measurement_) {
    rtt_ms_ = rtt_ms;
    rttvar_ms_ = rtt_ms / 2;
    have_measurement_ = true;
  } else {
    // After a first sample of 100 (rttvar 50), a sample of 60 gives difference 40, rttvar (150 +
    // 40 + 3) / 4 = 48 and srtt (700 + 60 + 7) / 8 = 95.
    const std::uint64_t difference = rtt_ms_ > rtt_ms ? rtt_ms_ - rtt_ms : rtt_ms - rtt_ms_;
    rttvar_ms_ = static_cast<std::uint32_t>((3 * std::uint64_t{rttvar_ms_} + difference + 3) / 4);
    rtt_ms_ = static_cast<std::uint32_t>((7 * std::uint64_t{rtt_ms_} + rtt_ms + 7) / 8);
  }
  const std::uint64_t margin = std::max<std::uint64_t>(MIN_MARGIN_MS, 4 * std::uint64_t{rttvar_ms_});
  rto_ms_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rtt_ms_ + margin, MIN_RTO_MS, MAX_RTO_MS));
  backoff_count_ = 0;
  VLOG_TRACE(TCP_LOG, "rtte: sample=" + std::to_string(rtt_ms) + " srtt=" + std::to_string(rtt_ms_) +
                          " rttvar=" + std::to_string(rttvar_ms_) + " rto=" + std::to_string(rto_ms_));
}

std::optional<Duration> RttEstimator::on_ack(Instant now, SeqNumber ack) noexcept {
  if (!running_ || ack < running_->second) return std::nullopt;
  const Duration measured = now - running_->first;
  running_.reset();
  // Saturates before the narrowing cast, so a huge measurement cannot wrap to a small one.
  const std::uint64_t millis =
      std::min<std::uint64_t>(measured.total_millis(), std::numeric_limits<std::uint32_t>::max());
  sample(static_cast<std::uint32_t>(millis));
  return measured;
}

void RttEstimator::on_retransmit() noexcept {
  if (running_) {
    VLOG_TRACE(TCP_LOG, "rtte: abort sampling due to retransmit");
    running_.reset();
  }
}

void RttEstimator::on_rto(Duration expired_delay) noexcept {
  const std::uint64_t doubled = std::min<std::uint64_t>(expired_delay.total_millis(), MAX_RTO_MS) * 2;
  rto_ms_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(doubled, MIN_RTO_MS, MAX_RTO_MS));
  // After BACKOFF_RESET expiries with no sample between them, the next sample replaces the old
  // average instead of blending into it.
  if (++backoff_count_ >= BACKOFF_RESET) {
    have_measurement_ = false;
    backoff_count_ = 0;
  }
}

void Timer::set_for_idle(Instant now, std::optional<Duration> keep_alive) noexcept {
  kind_ = Kind::Idle;
  keep_alive_at_.reset();
  if (keep_alive) keep_alive_at_ = now + *keep_alive;
}

void Timer::set_for_retransmit(Instant now, Duration delay) noexcept {
  if (kind_ == Kind::Close) return;
  // A deadline still ahead stands, so repeated calls cannot keep pushing it back.
  if (kind_ == Kind::Retransmit && now < expires_at_) return;
  kind_ = Kind::Retransmit;
  expires_at_ = now + delay;
  delay_ = delay;
}

void Timer::set_for_close(Instant now) noexcept {
  kind_ = Kind::Close;
  expires_at_ = now + CLOSE_DELAY;
}

void Timer::set_keep_alive(std::optional<Duration> interval) noexcept {
  if (kind_ != Kind::Idle) return;
  if (!interval) {
    keep_alive_at_.reset();
  } else if (!keep_alive_at_) {
    // Time zero makes a newly enabled keep-alive due at once on a running clock; an existing
    // deadline is kept.
    keep_alive_at_ = Instant::from_micros(0);
  }
}

bool Timer::retransmit_due(Instant now) const noexcept {
  return kind_ == Kind::FastRetransmit || (kind_ == Kind::Retransmit && now >= expires_at_);
}

}  // namespace brastack::socket::tcp
