// Outgoing segments, one per call, and when the socket next needs to send.

#include <algorithm>

#include "brastack/socket/tcp.hpp"
#include "log_target.hpp"
#include "platform/log.hpp"

namespace brastack::socket::tcp {

namespace tcp_dispatch_detail {

constexpr std::uint8_t KEEP_ALIVE_PAYLOAD[1] = {0};
constexpr std::uint8_t DEFAULT_HOP_LIMIT = 64;
// The timestamp option's 10 bytes, padded to a multiple of 4.
constexpr std::size_t TIMESTAMP_OPTION_ROOM = 12;

bool fin_state(State state) {
  return state == State::FinWait1 || state == State::Closing || state == State::LastAck;
}
// A state in which the socket sends data, with the peer's window closed.
bool window_closed(State state, std::size_t remote_window) {
  const bool sending = state == State::Established || state == State::CloseWait || fin_state(state);
  return sending && remote_window == 0;
}
bool window_update_state(State state) {
  return state == State::SynSent || state == State::SynReceived || state == State::Established ||
         state == State::FinWait1 || state == State::FinWait2;
}

std::size_t options_len(const wire::tcp::Repr& repr) {
  return repr.header_len() - wire::tcp::HEADER_LEN;
}

std::string_view flags_text(const wire::tcp::Repr& repr) {
  using wire::tcp::Control;
  const bool ack = repr.ack_number.has_value();
  switch (repr.control) {
    case Control::Syn: return ack ? "SYN|ACK" : "SYN";
    case Control::Fin: return ack ? "FIN|ACK" : "<unreachable>";
    case Control::Rst: return ack ? "RST|ACK" : "<unreachable>";
    case Control::Psh: return ack ? "PSH|ACK" : "<unreachable>";
    case Control::None: return ack ? "ACK" : "<unreachable>";
  }
  return "<unreachable>";
}

}  // namespace tcp_dispatch_detail

using wire::tcp::Control;

Socket::NewData Socket::new_data_at(const Context& cx, SeqNumber next) const noexcept {
  const std::size_t allowed = std::min(tx_buffer_.len(), remote_win_len_);
  const SeqNumber data_end = local_seq_no_ + allowed;
  const std::size_t full = payload_room(cx);
  // The sum over the scoreboard only counts while a time-out restart limits the flight.
  if (!(data_end > next) || full == 0 || (restart_.active() && !restart_.allows(outstanding_below(next)))) {
    return NewData::None;
  }
  const std::size_t usable = data_end - next;
  if (usable >= full) return NewData::Now;
  // Nagle's rule: less than a segment waits for the ACK of what is in flight, save the last
  // of a closing connection.
  const bool in_flight = remote_last_seq_ != local_seq_no_;
  if (nagle_ && in_flight && !tcp_dispatch_detail::fin_state(state_)) return NewData::None;
  // All that waits, pushed as every write is, or half the largest window the peer offered.
  if (data_end == local_seq_no_ + tx_buffer_.len() || usable >= max_peer_window_ / 2) return NewData::Now;
  return NewData::Held;
}

void Socket::update_send_override(const Context& cx) noexcept {
  if (!sends_data() || new_data_at(cx, sack_.next_unsacked(remote_last_seq_)) != NewData::Held) {
    send_override_at_.reset();
  } else if (!send_override_at_) {
    send_override_at_ = cx.now + std::min(rtte_.retransmission_timeout(), SEND_OVERRIDE_LIMIT);
  }
}

bool Socket::seq_to_transmit_at(const Context& cx, SeqNumber next) const noexcept {
  if ((state_ == State::SynSent || state_ == State::SynReceived) && remote_last_seq_ == local_seq_no_)
    return true;
  const NewData data = new_data_at(cx, next);
  const bool override_due = send_override_at_ && cx.now >= *send_override_at_;
  const bool due = data == NewData::Now || (data == NewData::Held && override_due);
  if (tcp_dispatch_detail::fin_state(state_)) return due || next == local_seq_no_ + tx_buffer_.len();
  return due;
}

std::size_t Socket::payload_room(const Context& cx) const noexcept {
  // Timestamps, once agreed, go on every segment (RFC 7323 section 3.2).
  const bool timestamps = tsval_generator_ && *tsval_generator_;
  const std::size_t fixed = timestamps ? tcp_dispatch_detail::TIMESTAMP_OPTION_ROOM : 0;
  const std::size_t mss = effective_mss(cx);
  return mss > fixed ? mss - fixed : 0;
}

bool Socket::seq_to_transmit(const Context& cx) const noexcept {
  return seq_to_transmit_at(cx, sack_.next_unsacked(remote_last_seq_));
}

std::size_t Socket::outstanding_below(SeqNumber next) const noexcept {
  if (!(next > local_seq_no_)) return 0;
  const std::size_t span = next - local_seq_no_;
  const std::uint64_t sacked = sack_.sacked_bytes(local_seq_no_, next);
  return sacked < span ? span - static_cast<std::size_t>(sacked) : 0;
}

SeqNumber Socket::highest_sent() const noexcept {
  return wire::tcp::max(remote_last_seq_, rtte_.max_seq_sent().value_or(remote_last_seq_));
}

std::size_t Socket::sacked_bytes() const noexcept {
  const SeqNumber highest = highest_sent();
  if (!(highest > local_seq_no_)) return 0;
  const std::uint64_t sacked = sack_.sacked_bytes(local_seq_no_, highest);
  return static_cast<std::size_t>(std::min<std::uint64_t>(sacked, tx_buffer_.len()));
}

void Socket::rearm_probe(const Context& cx, bool progress) noexcept {
  const SeqNumber highest = highest_sent();
  // No probe while a recovery runs, fast or after a time-out (RFC 8985 section 7.2), while
  // the reordering timer will judge what is outstanding, nor with nothing outstanding.
  if (!(highest > local_seq_no_) || recovery_.active() || restart_.active() || rto_without_progress_ ||
      rack_.timer_at()) {
    if (progress) probe_.on_progress();
    probe_.disarm();
    return;
  }
  const Duration retransmit_in = timer_.kind() == Timer::Kind::Retransmit && timer_.expires_at() > cx.now
                                     ? timer_.expires_at() - cx.now
                                     : rtte_.retransmission_timeout();
  probe_.restart(cx.now, retransmit_in, highest - local_seq_no_ < 2 * effective_mss(cx), progress);
}

bool Socket::sends_data() const noexcept {
  return state_ == State::Established || state_ == State::FinWait1 || state_ == State::CloseWait ||
         state_ == State::Closing || state_ == State::LastAck;
}

bool Socket::fin_queued() const noexcept {
  return tcp_dispatch_detail::fin_state(state_);
}

std::optional<std::pair<SeqNumber, bool>> Socket::retransmission_due(const Context& cx) const noexcept {
  if (!tuple_ || !sends_data() || payload_room(cx) == 0) return std::nullopt;
  // Only where the peer's window still has room.
  const SeqNumber window_end = local_seq_no_ + remote_win_len_;
  const bool nothing_new = !seq_to_transmit(cx);
  if (recovery_.active()) {
    if (const auto next = rack_.first_lost(sack_, local_seq_no_, wire::tcp::min(remote_last_seq_, window_end))) {
      return std::pair{*next, false};
    }
  }
  // The probe: the last segment sent goes again, whatever its size, so that its ACK shows
  // with SACK what is missing before it (RFC 8985 section 7.3). One full segment back from
  // the highest byte would be most of the one before a short tail, and a lost tail would
  // wait for the timer.
  const auto probe_at = probe_.due_at();
  if (nothing_new && probe_at && cx.now >= *probe_at && local_seq_no_ < remote_last_seq_ &&
      !recovery_.active() && !restart_.active()) {
    const std::size_t span = remote_last_seq_ - local_seq_no_;
    SeqNumber last = remote_last_seq_ - std::min(span, effective_mss(cx));
    if (const auto start = rack_.last_start(); start && *start > last && *start < remote_last_seq_) last = *start;
    last = sack_.next_unsacked(last);
    if (!(last < remote_last_seq_)) last = sack_.next_unsacked(local_seq_no_);
    if (last < remote_last_seq_ && last < window_end) return std::pair{last, true};
  }
  return std::nullopt;
}

bool Socket::ack_to_transmit() const noexcept {
  return remote_last_ack_ && *remote_last_ack_ < rcv_nxt();
}

bool Socket::immediate_ack_to_transmit() const noexcept {
  return remote_last_ack_ && *remote_last_ack_ + remote_mss_ < rcv_nxt();
}

bool Socket::window_update_due() const noexcept {
  if (!remote_last_ack_) return false;
  const std::size_t advertised = static_cast<std::size_t>(remote_last_win_) << remote_win_shift_;
  const std::size_t received = rcv_nxt() > *remote_last_ack_ ? rcv_nxt() - *remote_last_ack_ : 0;
  const std::size_t still_open = advertised > received ? advertised - received : 0;
  const std::size_t current = scaled_window();
  if (current == 0) return false;
  return current / 2 >= std::min<std::size_t>(still_open >> remote_win_shift_, 0xffff);
}

bool Socket::window_to_update() const noexcept {
  return tcp_dispatch_detail::window_update_state(state_) && window_update_due();
}

bool Socket::window_closed_on_data() const noexcept {
  // What the writer still holds, which comes here only within the peer's send budget, is
  // left to send as much as what waits here.
  return window_held_bytes() > 0 || (writer_waiting_ && tcp_dispatch_detail::window_closed(state_, remote_win_len_));
}

std::size_t Socket::window_held_bytes() const noexcept {
  if (!tcp_dispatch_detail::window_closed(state_, remote_win_len_)) return 0;
  const std::size_t in_flight = remote_last_seq_ >= local_seq_no_ ? remote_last_seq_ - local_seq_no_ : 0;
  return tx_buffer_.len() > in_flight ? tx_buffer_.len() - in_flight : 0;
}

void Socket::update_window_probe(Instant now) noexcept {
  const bool closed = window_closed_on_data();
  if (!closed) {
    window_probe_at_.reset();
  } else if (!window_probe_at_) {
    // A window update the peer sent may be lost: probe from one RTO on, backing off, rather
    // than wait for the keep-alive (RFC 1122 section 4.2.2.17).
    window_probe_delay_ = rtte_.retransmission_timeout();
    window_probe_at_ = now + window_probe_delay_;
  }
  if (tx_buffer_.is_empty() && !writer_waiting_) {
    window_stalled_since_.reset();
  } else if (closed && !window_stalled_since_) {
    window_stalled_since_ = now;
  }
}

bool Socket::window_probe_due(Instant now) const noexcept {
  return window_probe_at_ && now >= *window_probe_at_ && window_closed_on_data();
}

Segment Socket::base_segment(const Context& cx) const {
  wire::tcp::Repr repr;
  repr.src_port = tuple_->local.port;
  repr.dst_port = tuple_->remote.port;
  repr.seq_number = remote_last_seq_;
  repr.ack_number = rcv_nxt();
  repr.window_len = scaled_window();
  repr.timestamp = wire::tcp::TimestampRepr::generate_reply_with_tsval(
      tsval_generator_ ? &*tsval_generator_ : nullptr, last_remote_tsval_);
  // Every ACK sent while out-of-order data is held carries SACK blocks (RFC 2018 section 4).
  if (state_ != State::Closed) write_sack_blocks(repr);
  (void)cx;
  return Segment{wire::ip::Repr::make(tuple_->local.address, tuple_->remote.address, wire::ip::PROTOCOL_TCP,
                                      0, hop_limit_.value_or(tcp_dispatch_detail::DEFAULT_HOP_LIMIT)),
                 repr};
}

std::expected<bool, EmitError> Socket::dispatch(Context& cx, EmitFn emit) {
  if (!tuple_) return false;
  const Instant now = cx.now;
  if (!last_activity_) last_activity_ = now;
  adjust_receive_buffer(cx);
  track_waiting(cx);

  // Losses found by time once the reordering window has passed (RFC 8985 section 6.3).
  if (rack_.on_timer(recovery_.active() || restart_.active(), probe_.srtt(), now) && !recovery_.active() &&
      timer_.kind() != Timer::Kind::FastRetransmit && sends_data() && may_start_recovery(local_seq_no_)) {
    timer_.set_for_fast_retransmit();
    VLOG_DEBUG(TCP_LOG, "started fast retransmit");
  }

  // Retransmission triggers: a due retransmit timer, or the start of a recovery episode.
  if (!expire_timeout(now)) {
    const bool by_timer = timer_.kind() == Timer::Kind::Retransmit && now >= timer_.expires_at();
    const bool fast = timer_.kind() == Timer::Kind::FastRetransmit;
    if (by_timer && state_ == State::SynReceived) {
      // A peer that never completes the handshake (a spoofed source, most often) does not
      // hold the socket longer: it goes without a reset, as if the SYN never came.
      if (syn_ack_retries_ == SYN_ACK_RETRIES) {
        VLOG_DEBUG(TCP_LOG, "SYN|ACK not acknowledged after " + std::to_string(SYN_ACK_RETRIES) +
                                " retransmissions, giving up");
        set_state(State::Closed);
        tuple_.reset();
        return false;
      }
      ++syn_ack_retries_;
    }
    if (by_timer || fast) {
      delivery::RecoveryTransition transition;
      transition.kind = by_timer ? delivery::RecoveryTransition::Kind::Timeout
                                 : delivery::RecoveryTransition::Kind::FastRetransmit;
      transition.delay_micros = timer_.delay().total_micros();
      transition.expired_at = timer_.expires_at();
      observe_recovery_transition(cx.groups, transition, now);
      // A time-out after a probe or another time-out, with no progress since, goes on with
      // the same stall's episode.
      if (!(by_timer && (probe_.probed() || rto_without_progress_))) begin_episode(cx);
      Duration since_armed;
      if (by_timer) {
        rtte_.on_rto(timer_.delay());
        // What the peer SACKed stays skipped after one expiry; an expiry that follows
        // another without any progress forgets it, since a peer may drop SACKed data
        // (RFC 2018 section 8).
        if (rto_without_progress_) sack_.clear();
        rto_without_progress_ = true;
        since_armed = timer_.delay() + (now - timer_.expires_at());
      }
      VLOG_DEBUG(TCP_LOG, "retransmitting at t+" + time::to_string(since_armed));
      timer_.set_for_idle(now, keep_alive_);
      recovery_point_ = rtte_.max_seq_sent();
      if (recovery_point_ && *recovery_point_ > local_seq_no_) {
        timer_.set_for_retransmit(now, rtte_.retransmission_timeout());
      }
      if (by_timer) {
        // After a time-out everything unSACKed is taken for lost: sending goes back to
        // SND.UNA and skips the SACKed ranges, one segment at first.
        recovery_.leave();
        rack_.on_timeout();
        // A closed peer window explains the silence without a loss: it is probed, and the
        // flight goes again in full once it opens.
        if (recovery_point_ && *recovery_point_ > local_seq_no_ && remote_win_len_ > 0) {
          restart_.enter(*recovery_point_, effective_mss(cx));
        }
        probe_.disarm();
        remote_last_seq_ = local_seq_no_;
      } else {
        // A fast retransmit sends again only what RACK marked lost; without SACK, the
        // segment at the cumulative ACK.
        recovery_.enter(recovery_point_.value_or(remote_last_seq_));
        if (!rack_.first_lost(sack_, local_seq_no_, remote_last_seq_)) rack_.mark_lost(local_seq_no_);
      }
      rtte_.on_retransmit();
    }
  }

  update_window_probe(now);
  update_send_override(cx);

  // What to send: a retransmission first, then new data.
  const auto retransmission = retransmission_due(cx);
  bool new_data = false;
  if (retransmission) {
    VLOG_TRACE(TCP_LOG,
               retransmission->second ? "outgoing segment will probe" : "outgoing segment will retransmit");
    if (retransmission->second) begin_episode(cx);
  } else if (seq_to_transmit(cx)) {
    remote_last_seq_ = sack_.next_unsacked(remote_last_seq_);
    new_data = true;
    VLOG_TRACE(TCP_LOG, "outgoing segment will send data or flags");
  } else if (sack_ack_due_ ||
             (ack_to_transmit() && !(ack_timer_ == AckTimer::Waiting && ack_deadline_ > now))) {
    VLOG_TRACE(TCP_LOG, "outgoing segment will acknowledge");
  } else if (window_to_update()) {
    VLOG_TRACE(TCP_LOG, "outgoing segment will update window");
  } else if (state_ == State::Closed) {
    VLOG_TRACE(TCP_LOG, "outgoing segment will abort connection");
  } else if (timer_.keep_alive_due(now)) {
    VLOG_TRACE(TCP_LOG, "keep-alive timer expired");
  } else if (window_probe_due(now)) {
    VLOG_TRACE(TCP_LOG, "zero-window probe timer expired");
  } else {
    expire_close(now);
    return false;
  }

  Segment segment = base_segment(cx);
  wire::tcp::Repr& repr = segment.tcp;
  const std::size_t ip_headers = tuple_->local.address.is_ipv4() ? 40 : 60;
  const std::size_t mtu_mss = cx.ip_mtu() > ip_headers ? cx.ip_mtu() - ip_headers : 0;
  std::size_t data_offset = 0;
  switch (state_) {
    case State::Closed: repr.control = Control::Rst; break;
    case State::Listen: return false;
    case State::SynSent:
    case State::SynReceived:
      repr.control = Control::Syn;
      repr.seq_number = local_seq_no_;
      repr.window_len = static_cast<std::uint16_t>(std::min<std::size_t>(rx_buffer_.window(), 0xffff));
      repr.max_seg_size = static_cast<std::uint16_t>(std::min<std::size_t>(mtu_mss, 0xffff));
      if (state_ == State::SynSent) {
        repr.ack_number.reset();
        repr.window_scale = remote_win_shift_;
        repr.sack_permitted = true;
      } else {
        if (remote_win_scale_) repr.window_scale = remote_win_shift_;
        repr.sack_permitted = remote_has_sack_;
      }
      break;
    case State::FinWait2:
    case State::TimeWait: break;
    case State::Established:
    case State::FinWait1:
    case State::CloseWait:
    case State::Closing:
    case State::LastAck: {
      const SeqNumber send_seq = retransmission ? retransmission->first : remote_last_seq_;
      repr.seq_number = send_seq;
      const SeqNumber window_limit_end = local_seq_no_ + remote_win_len_;
      const std::size_t window_limit = window_limit_end > send_seq ? window_limit_end - send_seq : 0;
      // The peer's MSS leaves out options (RFC 6691): SACK blocks take from the payload, and
      // give way, the last first, where they would leave the data it is sent for no room.
      const std::size_t segment_room = std::min(remote_mss_, mtu_mss);
      if (retransmission || new_data) {
        std::size_t blocks = repr.sack_ranges.size();
        while (blocks > 0 && tcp_dispatch_detail::options_len(repr) >= segment_room) {
          repr.sack_ranges[--blocks].reset();
        }
      }
      // Only data a retransmission or the send rules above chose: an ACK or window update
      // carries none beside them.
      const std::size_t options = tcp_dispatch_detail::options_len(repr);
      std::size_t size = retransmission || new_data
                             ? std::min(segment_room > options ? segment_room - options : 0, window_limit)
                             : 0;
      size = sack_.payload_limit(send_seq, size);
      // A retransmission stays within what was sent, and covers whole segments of the
      // first transmission so that each is judged lost or delivered as one.
      if (retransmission) size = std::min(size, remote_last_seq_ - send_seq);
      if (const auto highest = rtte_.max_seq_sent(); highest && send_seq < *highest) {
        if (const auto end = rack_.entry_end(send_seq)) size = std::min(size, *end - send_seq);
      }
      data_offset = send_seq >= local_seq_no_ ? send_seq - local_seq_no_ : tx_buffer_.len() + 1;
      repr.payload = tx_buffer_.get_allocated(data_offset, size);
      if (data_offset + repr.payload.size() == tx_buffer_.len()) {
        if (tcp_dispatch_detail::fin_state(state_)) {
          repr.control = Control::Fin;
        } else if (!repr.payload.empty()) {
          repr.control = Control::Psh;
        }
      }
      break;
    }
  }

  // A segment with nothing to say becomes a keep-alive when one is due (RFC 9293 3.8.4).
  bool keep_alive = false;
  bool window_probe = false;
  if (repr.payload.empty() && (repr.control == Control::None || repr.control == Control::Psh) &&
      timer_.keep_alive_due(now)) {
    repr.seq_number = repr.seq_number - 1;
    repr.payload = tcp_dispatch_detail::KEEP_ALIVE_PAYLOAD;
    keep_alive = true;
    VLOG_TRACE(TCP_LOG, "sending a keep-alive");
  } else if (repr.payload.empty() && (repr.control == Control::None || repr.control == Control::Psh) &&
             window_probe_due(now)) {
    // Below SND.UNA, like a keep-alive: acknowledged data the peer answers with its window,
    // even while that window is closed.
    repr.seq_number = local_seq_no_ - 1;
    repr.payload = tcp_dispatch_detail::KEEP_ALIVE_PAYLOAD;
    window_probe = true;
    VLOG_TRACE(TCP_LOG, "sending a zero-window probe");
  } else if (!repr.payload.empty()) {
    VLOG_TRACE(TCP_LOG, "tx buffer: sending " + std::to_string(repr.payload.size()) + " octets at offset " +
                            std::to_string(data_offset));
  } else {
    VLOG_TRACE(TCP_LOG, "sending " + std::string(tcp_dispatch_detail::flags_text(repr)));
  }

  segment.ip.set_payload_len(repr.buffer_len());
  if (auto emitted = emit(segment); !emitted) return std::unexpected(emitted.error());

  // The segment is out.
  if (!keep_alive && !window_probe && flow_.bound()) {
    if (delivery::Group* group = cx.groups.get(flow_.handle())) {
      if (repr.control == Control::Syn) {
        flow_.started_on_idle =
            flow_.started_on_idle ? false : (group->in_flight() == 0 && group->retained_bytes() == 0);
      }
      if (auto counted = flow_.emitted(*group, repr.seq_number, repr.payload.size(), now); !counted) {
        cx.groups.fail(counted.error());
      }
    }
  }
  if (timer_.is_idle()) timer_.set_for_idle(now, keep_alive_);
  if (ack_timer_ == AckTimer::Waiting) VLOG_TRACE(TCP_LOG, "stop delayed ack timer");
  if (ack_timer_ == AckTimer::Immediate) VLOG_TRACE(TCP_LOG, "stop delayed ack timer (was force-expired)");
  ack_timer_ = AckTimer::Idle;
  if (keep_alive) return true;
  if (window_probe) {
    // Unanswered probes are waited for as long as unanswered re-sends.
    if (!silent_since_) silent_since_ = now;
    window_probe_delay_ = std::min(window_probe_delay_ * 2, Duration::from_millis(RttEstimator::MAX_RTO_MS));
    window_probe_at_ = now + window_probe_delay_;
    return true;
  }

  const SeqNumber segment_end = repr.seq_number + repr.segment_len();
  // The first re-send of data or a FIN starts the wait for a peer that may be gone
  // (RFC 1122 section 4.2.3.5); its ACK ends it.
  if (const auto highest = rtte_.max_seq_sent();
      !silent_since_ && sends_data() && repr.segment_len() > 0 && highest && repr.seq_number < *highest) {
    silent_since_ = now;
  }
  if (!repr.payload.empty()) {
    const SeqNumber payload_end = repr.seq_number + repr.payload.size();
    if (const auto highest = rtte_.max_seq_sent(); highest && repr.seq_number < *highest) {
      spurious_.on_resend(repr.seq_number, wire::tcp::min(payload_end, *highest));
    }
    rack_.on_send(repr.seq_number, payload_end, now);
    if (retransmission && retransmission->second) rack_.on_probe(repr.seq_number);
  }
  if (retransmission) {
    if (repr.segment_len() > 0) rtte_.on_retransmit();
    if (segment_end > remote_last_seq_) remote_last_seq_ = segment_end;
  } else {
    remote_last_seq_ = segment_end;
  }
  // What was held back went: the next piece held back waits its own time.
  if (new_data) send_override_at_.reset();
  remote_last_ack_ = repr.ack_number;
  window_sent(repr);
  sack_blocks_sent(repr);
  measure_receive_rtt(now);
  if (repr.segment_len() > 0) {
    rtte_.on_send(now, remote_last_seq_);
    if (!seq_to_transmit(cx)) timer_.set_for_retransmit(now, rtte_.retransmission_timeout());
    if (retransmission && retransmission->second) {
      // The retransmission timer restarts from the probe (RFC 8985 section 7.3): the probe's
      // ACK takes a round trip, and a timer left to run from the flight's progress expires
      // before it comes at round trips near the timer's floor, doubling the next time-out.
      timer_.set_for_idle(now, keep_alive_);
      timer_.set_for_retransmit(now, rtte_.retransmission_timeout());
      probe_.on_probe();
    } else {
      rearm_probe(cx, false);
    }
  }
  if (auto refreshed = refresh_delivery_readiness(cx.groups); !refreshed) cx.groups.fail(refreshed.error());
  if (state_ == State::Closed) tuple_.reset();
  return true;
}

PollAt Socket::poll_at(const Context& cx) const noexcept {
  if (!tuple_) return PollAt{PollAt::Kind::Ingress, {}};
  if (!last_activity_ || state_ == State::Closed) return PollAt{PollAt::Kind::Now, {}};
  if (seq_to_transmit(cx) || retransmission_due(cx)) return PollAt{PollAt::Kind::Now, {}};

  std::optional<Instant> earliest;
  const auto lower = [&](Instant at) { earliest = earliest ? std::min(*earliest, at) : at; };
  if (ack_to_transmit()) lower(ack_timer_ == AckTimer::Waiting ? ack_deadline_ : cx.now);
  if (sack_ack_due_) lower(cx.now);
  if (window_to_update()) lower(cx.now);
  if (window_closed_on_data()) lower(window_probe_at_.value_or(cx.now));
  if (send_override_at_) lower(*send_override_at_);
  std::optional<Instant> timeout_at;
  if (timeout_ && last_activity_) timeout_at = *last_activity_ + *timeout_;
  std::optional<Instant> timer_at;
  switch (timer_.kind()) {
    case Timer::Kind::Idle: timer_at = timer_.keep_alive_at(); break;
    case Timer::Kind::Retransmit:
    case Timer::Kind::Close: timer_at = timer_.expires_at(); break;
    case Timer::Kind::FastRetransmit: timer_at = cx.now; break;
  }
  if (timer_at) lower(*timer_at);
  if (const auto rack_at = rack_.timer_at()) lower(*rack_at);
  if (timeout_at) lower(*timeout_at);
  if (const auto given_up = give_up()) lower(given_up->at);
  // A probe already due that retransmission_due() holds back (the peer's window has closed
  // below it) waits for what holds it: the window's opening, a zero-window probe or the
  // retransmission timer. Waking for it would only spin.
  if (const auto probe_at = probe_.due_at();
      probe_at && *probe_at > cx.now && sends_data() && local_seq_no_ < remote_last_seq_) {
    lower(*probe_at);
  }
  if (!earliest) return PollAt{PollAt::Kind::Ingress, {}};
  if (*earliest <= cx.now) return PollAt{PollAt::Kind::Now, {}};
  return PollAt{PollAt::Kind::Time, *earliest};
}

}  // namespace brastack::socket::tcp
