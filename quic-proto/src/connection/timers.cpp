// Timer expiry and the timers that depend on the probe timeout: idle, close, key discard.

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

namespace timers_detail {

// The order in which handle_timeout runs timers that have expired together. A timer left out of
// this list would not be checked there.
constexpr std::array<Timer, TIMER_COUNT> VISIT_ORDER = {
    Timer::LossDetection, Timer::Idle,    Timer::Close,      Timer::KeyDiscard,  Timer::PathValidation,
    Timer::KeepAlive,     Timer::Pacing, Timer::PushNewCid, Timer::MaxAckDelay,
};

// t + d, the latest instant when that would overflow: such a timer never fires.
Instant add_saturating(Instant t, Duration d) { return congestion::checked_add(t, d).value_or(Instant::max()); }

}  // namespace timers_detail

std::optional<Instant> Connection::poll_timeout() const { return timers_.next_timeout(); }

// Each timer is tested when its turn comes, so a change made by an earlier handler counts. A timer
// is stopped before its handler runs because the handler may set it again, as PushNewCid does;
// stopping it afterwards would lose the new deadline.
void Connection::handle_timeout(Instant now) {
  for (Timer timer : timers_detail::VISIT_ORDER) {
    if (!timers_.is_expired(timer, now)) continue;
    timers_.stop(timer);
    VLOG_TRACE(LOG_TARGET, "timeout", {"timer", debug_name(timer)});
    on_timer_fired(timer, now);
  }
}

void Connection::on_timer_fired(Timer timer, Instant now) {
  switch (timer) {
    case Timer::LossDetection:
      on_loss_detection_timeout(now);
      return;
    case Timer::Idle:
      kill(ConnectionError::timed_out());
      return;
    case Timer::Close:
      state_.value = state::Drained{};
      queue_endpoint_event(endpoint_event::Drained{});
      return;
    // One timer covers both kinds of old keys, the 0-RTT keys and those from before a key update.
    case Timer::KeyDiscard:
      zero_rtt_crypto_.reset();
      prev_crypto_.reset();
      return;
    case Timer::PathValidation:
      VLOG_DEBUG(LOG_TARGET, "path validation failed");
      // Falls back to the path used before the migration. The challenge is cleared after the swap,
      // so it is cleared on whichever path is now current.
      if (prev_path_) {
        path_ = std::move(prev_path_->path);
        prev_path_.reset();
        path_changed(now);
      }
      path_.challenge.reset();
      path_.challenge_owed = false;
      return;
    case Timer::KeepAlive:
      VLOG_TRACE(LOG_TARGET, "sending keep-alive");
      space_mut(highest_space_).ping_owed = true;
      return;
    case Timer::Pacing:
      // Nothing to change here: the next poll_transmit asks the pacer again.
      VLOG_TRACE(LOG_TARGET, "pacing timer expired");
      return;
    case Timer::PushNewCid: {
      const bool replacement_needed = local_cid_state_.on_cid_timeout();
      if (auto next = local_cid_state_.next_timeout()) timers_.set(Timer::PushNewCid, *next);
      if (!state_.is_closed()) {
        VLOG_TRACE(LOG_TARGET, "push a new cid to peer RETIRE_PRIOR_TO field " +
                                   std::to_string(local_cid_state_.retire_prior_to()));
        // The event is queued even when no replacement is needed, with a count of 0.
        queue_endpoint_event(endpoint_event::IdentifiersWanted{now, replacement_needed ? 1u : 0u});
      }
      return;
    }
    case Timer::MaxAckDelay:
      VLOG_TRACE(LOG_TARGET, "max ack delay reached");
      space_mut(SpaceId::Data).pending_acks.on_ack_delay_expiry();
      return;
  }
}

// The peer's acknowledgement delay is added only for the Data space, since Initial and Handshake
// packets are acknowledged without deliberate delay.
Duration Connection::pto(SpaceId space) const {
  Duration base = path_.rtt.pto_base();
  if (space == SpaceId::Data) base = congestion::sat_add(base, ack_frequency_.probe_ack_delay());
  return base;
}

void Connection::reset_idle_timeout(Instant now, SpaceId space) {
  if (!idle_timeout_) return;
  if (state_.is_closed()) {
    timers_.stop(Timer::Idle);
    return;
  }
  // The idle period is at least three probe timeouts, so a few lost packets do not end the
  // connection. With a 1 s setting and a 400 ms probe timeout, it lasts 1.2 s.
  const Duration timeout = std::max(*idle_timeout_, congestion::sat_mul(pto(space), 3));
  timers_.set(Timer::Idle, timers_detail::add_saturating(now, timeout));
}

void Connection::set_close_timer(Instant now) {
  timers_.set(Timer::Close, timers_detail::add_saturating(now, congestion::sat_mul(pto(highest_space_), 3)));
}

// While 0-RTT keys exist the wait starts now. Otherwise it starts at the time stored with the
// packet that ended the previous key phase, so part of the three probe timeouts may have passed
// already.
void Connection::set_key_discard_timer(Instant now, SpaceId space) {
  Instant start = now;
  if (!zero_rtt_crypto_) {
    // Called only once the update is acknowledged; without an end packet there is nothing
    // to time.
    if (!prev_crypto_ || !prev_crypto_->end_packet) return;
    start = prev_crypto_->end_packet->second;
  }
  timers_.set(Timer::KeyDiscard, timers_detail::add_saturating(start, congestion::sat_mul(pto(space), 3)));
}

}  // namespace veltra_proto::connection
