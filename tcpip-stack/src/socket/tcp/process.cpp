// Incoming segments (RFC 9293 section 3.10.7), in the order of the checks below.

#include <algorithm>

#include "brastack/socket/tcp.hpp"
#include "log_target.hpp"
#include "platform/log.hpp"

namespace brastack::socket::tcp {

namespace tcp_process_detail {

bool synchronising(State state) {
  return state == State::SynSent || state == State::SynReceived;
}
bool fin_sent_state(State state) {
  return state == State::FinWait1 || state == State::Closing || state == State::LastAck;
}
bool synchronised(State state) {
  return state != State::Closed && state != State::Listen && state != State::SynSent &&
         state != State::SynReceived;
}

}  // namespace tcp_process_detail

using wire::tcp::Control;

void Socket::challenge_ack(Context& cx, const wire::ip::Repr& ip, const wire::tcp::Repr& repr,
                           std::optional<Segment>& reply) {
  // At most one challenge ACK a second (RFC 5961 section 7).
  if (cx.now < challenge_ack_timer_) {
    ++cx.drops.tcp_challenge_ack_limited;
    return;
  }
  challenge_ack_timer_ = cx.now + CHALLENGE_ACK_INTERVAL;
  reply = ack_reply(ip, repr);
}

void Socket::process_listen_syn(Context& cx, const wire::ip::Repr& ip, const wire::tcp::Repr& repr) {
  rtte_.reset();
  reset_flow();
  recovery_point_.reset();
  sack_.clear();
  recovery_.leave();
  probe_.reset();
  restart_.leave();
  rack_.reset();
  spurious_.reset();
  rto_without_progress_ = false;
  sack_ack_due_ = false;
  sack_report_.clear();
  rcv_wnd_edge_.reset();
  tuple_ = Tuple{{ip.dst_addr(), repr.dst_port}, {ip.src_addr(), repr.src_port}};
  const std::uint32_t random = cx.rand.rand_u32();
  const SeqNumber initial =
      iss_above_ ? *iss_above_ + (1 + std::size_t{random % REOPENED_ISS_SPREAD}) : SeqNumber(random);
  local_seq_no_ = initial;
  remote_last_seq_ = initial;
  remote_seq_no_ = repr.seq_number + 1;
  remote_has_sack_ = repr.sack_permitted;
  remote_win_scale_ = repr.window_scale;
  if (!repr.window_scale) remote_win_shift_ = 0;
  if (!repr.timestamp) tsval_generator_.reset();
  set_state(State::SynReceived);
  timer_.set_for_idle(cx.now, keep_alive_);
}

std::optional<Segment> Socket::process(Context& cx, const wire::ip::Repr& ip, const wire::tcp::Repr& repr) {
  const Instant now = cx.now;
  std::optional<Segment> reply;

  // 1. SYN-SENT: only a SYN, or a reset that acknowledges our SYN, moves on.
  if (state_ == State::SynSent) {
    const SeqNumber expected_ack = local_seq_no_ + 1;
    if (repr.control == Control::Rst) {
      if (!repr.ack_number) {
        VLOG_DEBUG(TCP_LOG, "unacceptable RST (expecting RST|ACK) in response to initial SYN");
        ++cx.drops.tcp_missing_ack;
        return std::nullopt;
      }
      if (*repr.ack_number != expected_ack) {
        VLOG_DEBUG(TCP_LOG, "unacceptable RST|ACK in response to initial SYN");
        ++cx.drops.tcp_unacceptable_ack;
        return std::nullopt;
      }
    } else if (repr.control == Control::Syn) {
      if (repr.ack_number && *repr.ack_number != expected_ack) {
        VLOG_DEBUG(TCP_LOG, "unacceptable SYN|ACK in response to initial SYN");
        ++cx.drops.tcp_unacceptable_ack;
        return rst_reply(ip, repr);
      }
    } else if (repr.ack_number) {
      if (*repr.ack_number == expected_ack) {
        VLOG_DEBUG(TCP_LOG, "expecting a SYN|ACK, received an ACK with the right ack_number, ignoring.");
        ++cx.drops.tcp_unexpected;
        return std::nullopt;
      }
      VLOG_DEBUG(TCP_LOG, "expecting a SYN|ACK, received an ACK with the wrong ack_number, sending RST.");
      ++cx.drops.tcp_unacceptable_ack;
      return rst_reply(ip, repr);
    } else {
      VLOG_DEBUG(TCP_LOG, "expecting a SYN|ACK");
      ++cx.drops.tcp_unexpected;
      return std::nullopt;
    }
  }

  // A SYN on a synchronised connection, whatever its sequence number, is answered with a
  // challenge ACK (RFC 5961 section 4): a peer that really restarted answers it with a reset
  // at RCV.NXT, a blind attacker learns nothing.
  if (repr.control == Control::Syn && tcp_process_detail::synchronised(state_)) {
    VLOG_DEBUG(TCP_LOG, "SYN on a synchronised connection, will send challenge ACK");
    ++cx.drops.tcp_unexpected;
    challenge_ack(cx, ip, repr, reply);
    return reply;
  }

  // 2. Synchronised states need an ACK; SYN-RECEIVED needs the ACK of our SYN.
  if (state_ != State::Listen && state_ != State::SynSent && repr.control != Control::Rst) {
    if (!repr.ack_number) {
      VLOG_DEBUG(TCP_LOG, "expecting an ACK");
      ++cx.drops.tcp_missing_ack;
      return std::nullopt;
    }
    if (state_ == State::SynReceived && *repr.ack_number != local_seq_no_ + 1) {
      VLOG_DEBUG(TCP_LOG, "unacceptable ACK in response to SYN|ACK");
      ++cx.drops.tcp_unacceptable_ack;
      return rst_reply(ip, repr);
    }
  }

  // 3. The ACK must lie between SND.UNA and what we sent. A reset is judged by its
  // sequence number alone (RFC 9293 section 3.10.7.4).
  bool old_ack = false;
  if (repr.ack_number && state_ != State::Listen && repr.control != Control::Rst) {
    const SeqNumber ack = *repr.ack_number;
    const std::size_t syn = tcp_process_detail::synchronising(state_) ? 1 : 0;
    const std::size_t fin = tcp_process_detail::fin_sent_state(state_) ? 1 : 0;
    const SeqNumber low = local_seq_no_ + syn;
    const SeqNumber high = local_seq_no_ + (tx_buffer_.len() + syn + fin);
    // An ACK below SND.UNA by no more than the peer's largest window is only old, as
    // reordering makes it (RFC 5961 section 5.2): of its segment only the ACK field, and the
    // window with it, is ignored (RFC 9293 section 3.10.7.4). One older still is answered
    // as an ACK of what was never sent.
    if (ack < low && low - ack <= max_peer_window_) {
      if (repr.payload.empty() && repr.control != Control::Fin) {
        VLOG_DEBUG(TCP_LOG, "duplicate ACK (" + ack.to_string() + " not in " + low.to_string() + "..." +
                                high.to_string() + ")");
        ++cx.drops.tcp_unacceptable_ack;
        return std::nullopt;
      }
      old_ack = true;
    } else if (ack < low || ack > high) {
      VLOG_DEBUG(TCP_LOG, "unacceptable ACK (" + ack.to_string() + " not in " + low.to_string() + "..." +
                              high.to_string() + ")");
      ++cx.drops.tcp_unacceptable_ack;
      challenge_ack(cx, ip, repr, reply);
      return reply;
    }
  }

  // 4. The receive window.
  const SeqNumber window_start = rcv_nxt();
  const SeqNumber window_end = remote_seq_no_ + rx_buffer_.capacity();
  const SeqNumber segment_start = repr.seq_number;
  std::size_t payload_offset = 0;
  std::span<const std::uint8_t> payload;
  if (state_ != State::Listen && state_ != State::SynSent && repr.control == Control::Rst &&
      segment_start != window_start) {
    // Only a reset exactly at RCV.NXT resets; one elsewhere in the window gets a challenge
    // ACK, one outside it nothing (RFC 5961 section 3.2).
    if (window_start <= segment_start && segment_start < window_end) {
      VLOG_DEBUG(TCP_LOG, "RST not at RCV.NXT (" + segment_start.to_string() + " not " +
                              window_start.to_string() + "), will send challenge ACK");
      ++cx.drops.tcp_out_of_window;
      challenge_ack(cx, ip, repr, reply);
      return reply;
    }
    VLOG_DEBUG(TCP_LOG, "RST not in receive window (" + segment_start.to_string() + " not in " +
                            window_start.to_string() + ".." + window_end.to_string() + "), dropping");
    ++cx.drops.tcp_out_of_window;
    return std::nullopt;
  }
  if (state_ != State::Listen && state_ != State::SynSent) {
    // A FIN takes a place in the sequence space (RFC 9293 section 3.10.7.4), so a FIN
    // sent again with data already received is still in the window.
    const std::size_t length = repr.payload.size() + (repr.control == Control::Fin ? 1 : 0);
    bool accepted;
    if (length == 0) {
      if (segment_start + 1 == window_start) {
        VLOG_DEBUG(TCP_LOG, "received a keep-alive or window probe packet, will send an ACK");
        accepted = false;
      } else if (window_start == window_end) {
        accepted = segment_start == window_start;
        if (!accepted)
          VLOG_DEBUG(TCP_LOG, "zero-length segment not inside zero-length window, will send an ACK.");
      } else {
        accepted = window_start <= segment_start && segment_start < window_end;
        if (!accepted) VLOG_DEBUG(TCP_LOG, "zero-length segment not inside window, will send an ACK.");
      }
    } else if (window_start == window_end) {
      VLOG_DEBUG(TCP_LOG, "non-zero-length segment with zero receive window, will only send an ACK");
      accepted = false;
    } else {
      const SeqNumber segment_last = segment_start + (length - 1);
      accepted = (window_start <= segment_start && segment_start < window_end) ||
                 (window_start <= segment_last && segment_last < window_end);
      if (!accepted) {
        VLOG_DEBUG(TCP_LOG, "segment not in receive window (" + segment_start.to_string() + ".." +
                                (segment_start + length).to_string() + " not intersecting " +
                                window_start.to_string() + ".." + window_end.to_string() +
                                "), will send challenge ACK");
      }
    }
    // New data for an application that let go can never be read: the peer learns so at once
    // (RFC 1122 section 4.2.2.13) rather than sending into a window nobody empties. A probe
    // of a closed window counts, as it carries the next byte.
    const bool new_data = !repr.payload.empty() && segment_start + repr.payload.size() > window_start;
    if (orphaned_at_ && new_data && (accepted || segment_start == window_start)) {
      VLOG_DEBUG(TCP_LOG, "data after the application let go, resetting the connection");
      ++cx.drops.tcp_data_after_close;
      set_state(State::Closed);
      tuple_.reset();
      return rst_reply(ip, repr);
    }
    if (!accepted) {
      ++cx.drops.tcp_out_of_window;
      if (state_ == State::TimeWait) timer_.set_for_close(now);
      // Data sent again whose first ACK was lost is acknowledged at once, reporting the
      // duplicate (RFC 5681 section 4.2, RFC 2883), or the peer's recovery waits for its
      // retransmission timer.
      const SeqNumber payload_end = segment_start + repr.payload.size();
      if (!repr.payload.empty() && payload_end <= window_start &&
          window_start - segment_start <= rx_buffer_.capacity()) {
        return ack_reply_reporting(ip, repr, std::pair{segment_start, payload_end});
      }
      challenge_ack(cx, ip, repr, reply);
      return reply;
    }
    // 5. Cut what lies before RCV.NXT or beyond the window.
    payload = repr.payload;
    if (segment_start < window_start) {
      payload = payload.subspan(std::min(payload.size(), window_start - segment_start));
    } else {
      payload_offset = segment_start - window_start;
    }
    const std::size_t room = window_end - (window_start + payload_offset);
    payload = payload.first(std::min(payload.size(), room));
  }
  // 6. RTT sample.
  const std::optional<SeqNumber> seg_ack = old_ack ? std::nullopt : repr.ack_number;
  bool sampled = false;
  if (seg_ack) {
    if (const auto rtt = rtte_.on_ack(now, *seg_ack)) {
      sampled = true;
      probe_.on_rtt_sample(*rtt);
      if (state_ == State::SynReceived) rcv_rtt_ = std::max(*rtt, Duration::from_millis(1));
      if (state_ == State::SynReceived && flow_.bound()) {
        if (delivery::Group* group = cx.groups.get(flow_.handle())) {
          delivery::seed_handshake_rtt(*group, rtt->total_micros(), flow_.started_on_idle.value_or(false),
                                       now);
        }
        flow_.started_on_idle.reset();
      }
    }
  }

  // 7. Control.
  Control control = repr.control;
  if (control == Control::Psh) control = Control::None;
  if (control == Control::Fin && segment_start > window_start) {
    VLOG_TRACE(TCP_LOG, "ignoring FIN because we don't have full data yet. window_start=" +
                            window_start.to_string() + " segment_start=" + segment_start.to_string());
    control = Control::None;
  }

  // What the ACK covers: data bytes, and our FIN.
  std::size_t acked_data = 0;
  bool ack_of_fin = false;
  bool syn_unacknowledged = false;
  if (seg_ack && state_ != State::Listen) {
    std::size_t acked = *seg_ack - local_seq_no_;
    if (tcp_process_detail::synchronising(state_) && acked > 0) {
      --acked;
      syn_unacknowledged = true;
    }
    if (acked > tx_buffer_.len()) {
      ack_of_fin = true;
      acked_data = tx_buffer_.len();
    } else {
      acked_data = acked;
    }
  }
  const bool all_acknowledged = seg_ack && *seg_ack == highest_sent();

  // 8. By state and control.
  const State before = state_;
  switch (control) {
    case Control::Syn:
      if (state_ == State::Listen) {
        VLOG_TRACE(TCP_LOG, "received SYN");
        if (repr.max_seg_size) {
          if (*repr.max_seg_size == 0) {
            VLOG_TRACE(TCP_LOG, "received SYNACK with zero MSS, ignoring");
            ++cx.drops.tcp_malformed;
            return std::nullopt;
          }
          take_peer_mss(*repr.max_seg_size);
        }
        process_listen_syn(cx, ip, repr);
      } else if (state_ == State::SynSent) {
        if (repr.max_seg_size) {
          if (*repr.max_seg_size == 0) {
            ++cx.drops.tcp_malformed;
            return std::nullopt;
          }
          take_peer_mss(*repr.max_seg_size);
        }
        remote_seq_no_ = repr.seq_number + 1;
        remote_last_seq_ = local_seq_no_ + 1;
        remote_last_ack_ = repr.seq_number;
        remote_has_sack_ = repr.sack_permitted;
        remote_win_scale_ = repr.window_scale;
        if (!repr.window_scale) remote_win_shift_ = 0;
        set_state(repr.ack_number ? State::Established : State::SynReceived);
        timer_.set_for_idle(now, keep_alive_);
      } else {
        VLOG_DEBUG(TCP_LOG, "unexpected packet " + repr.to_string());
        ++cx.drops.tcp_unexpected;
        return std::nullopt;
      }
      break;
    case Control::Rst:
      if (state_ == State::Listen) {
        ++cx.drops.tcp_unexpected;
        return std::nullopt;
      }
      VLOG_TRACE(TCP_LOG, "received RST");
      // Both ends had closed in order already; the reset only ends TIME-WAIT early.
      if (state_ == State::TimeWait) closed_in_order_ = true;
      if (state_ == State::SynReceived && listen_endpoint_.port != 0 && !expected_remote_) {
        tuple_.reset();
        set_state(State::Listen);
      } else {
        set_state(State::Closed);
        tuple_.reset();
      }
      return std::nullopt;
    case Control::None:
      switch (state_) {
        case State::Listen:
          VLOG_DEBUG(TCP_LOG, "unexpected packet " + repr.to_string());
          ++cx.drops.tcp_unexpected;
          return std::nullopt;
        case State::SynReceived:
          set_state(close_after_handshake_ ? State::FinWait1 : State::Established);
          timer_.set_for_idle(now, keep_alive_);
          break;
        case State::FinWait1:
          if (ack_of_fin) {
            VLOG_TRACE(TCP_LOG, "received ACK of FIN");
            set_state(State::FinWait2);
            fin_wait_2_since_ = now;
          } else {
            update_retransmit_timer_after_ack(now, acked_data, all_acknowledged, sampled);
          }
          break;
        case State::FinWait2: timer_.set_for_idle(now, keep_alive_); break;
        case State::Closing:
          if (ack_of_fin) {
            set_state(State::TimeWait);
            timer_.set_for_close(now);
          } else {
            update_retransmit_timer_after_ack(now, acked_data, all_acknowledged, sampled);
          }
          break;
        case State::LastAck:
          if (ack_of_fin) {
            set_state(State::Closed);
            closed_in_order_ = true;
            tuple_.reset();
          } else {
            update_retransmit_timer_after_ack(now, acked_data, all_acknowledged, sampled);
          }
          break;
        case State::TimeWait:
          VLOG_DEBUG(TCP_LOG, "unexpected packet " + repr.to_string());
          ++cx.drops.tcp_unexpected;
          return std::nullopt;
        case State::Established:
        case State::CloseWait:
          update_retransmit_timer_after_ack(now, acked_data, all_acknowledged, sampled);
          break;
        default: break;
      }
      break;
    case Control::Fin:
      switch (state_) {
        case State::SynReceived:
          set_state(close_after_handshake_ ? State::LastAck : State::CloseWait);
          timer_.set_for_idle(now, keep_alive_);
          break;
        case State::Established:
          set_state(State::CloseWait);
          update_retransmit_timer_after_ack(now, acked_data, all_acknowledged, sampled);
          break;
        case State::FinWait1:
          if (ack_of_fin) {
            set_state(State::TimeWait);
            timer_.set_for_close(now);
          } else {
            set_state(State::Closing);
            update_retransmit_timer_after_ack(now, acked_data, all_acknowledged, sampled);
          }
          break;
        case State::FinWait2:
          set_state(State::TimeWait);
          timer_.set_for_close(now);
          break;
        default:
          VLOG_DEBUG(TCP_LOG, "unexpected packet " + repr.to_string());
          ++cx.drops.tcp_unexpected;
          return std::nullopt;
      }
      remote_seq_no_ += 1;
      rx_fin_received_ = true;
      break;
    case Control::Psh: break;
  }
  (void)before;

  // 9. Activity and the peer's window.
  last_activity_ = now;
  const std::size_t old_peer_window = remote_win_len_;
  if (!old_ack) {
    const std::uint8_t peer_scale = repr.control == Control::Syn ? 0 : remote_win_scale_.value_or(0);
    remote_win_len_ = static_cast<std::size_t>(repr.window_len) << peer_scale;
    max_peer_window_ = std::max(max_peer_window_, remote_win_len_);
  }
  if (auto refreshed = refresh_delivery_readiness(cx.groups); !refreshed) cx.groups.fail(refreshed.error());

  // 10. Newly acknowledged bytes leave the send buffer.
  if (acked_data > 0) {
    VLOG_TRACE(TCP_LOG, "tx buffer: dequeueing " + std::to_string(acked_data) + " octets (now " +
                            std::to_string(tx_buffer_.len() - acked_data) + ")");
    if (flow_.bound()) {
      if (delivery::Group* group = cx.groups.get(flow_.handle())) {
        const SeqNumber previous = local_seq_no_ + (syn_unacknowledged ? 1 : 0);
        if (auto counted = flow_.acknowledged(*group, *seg_ack, previous, acked_data, now); !counted) {
          cx.groups.fail(counted.error());
        }
      }
    }
    tx_buffer_.dequeue_allocated(acked_data);
    // The peer opened its window and took some of what waited: a window closed on the rest
    // is a new stall. A probe's byte taken, through a window opened by that byte or none,
    // is no opening: a peer that reads nothing may take that much.
    if (acked_data > WINDOW_PROBE_BYTES) window_stalled_since_.reset();
    rto_without_progress_ = false;
    restart_.on_ack(acked_data, *seg_ack);
    if (auto refreshed = refresh_delivery_readiness(cx.groups); !refreshed) cx.groups.fail(refreshed.error());
  }
  if (acked_data > 0 || ack_of_fin) peer_took_at_ = now;
  // The peer is heard: it took more of what was sent, answers with its window closed (a
  // probe's answer), or has nothing left to acknowledge. A duplicate ACK alone is not
  // enough: a path that carries only the peer's ACKs loses every re-send.
  if (acked_data > 0 || ack_of_fin || remote_win_len_ == 0 || !(highest_sent() > local_seq_no_)) {
    silent_since_.reset();
  }

  // 11. Selective acknowledgements.
  const auto highest_sacked_before = sack_.highest_sacked();
  bool dsack = false;
  if (remote_has_sack_ && seg_ack) {
    const SeqNumber ack = *seg_ack;
    const SeqNumber highest = rtte_.max_seq_sent().value_or(ack);
    if (const auto duplicate = delivery::recovery::dsack_bytes(ack, highest, repr.sack_ranges)) {
      dsack = true;
      if (flow_.bound()) {
        if (delivery::Group* group = cx.groups.get(flow_.handle())) delivery::count_dsack(*group, *duplicate);
      }
      // A keep-alive or zero-window probe sends one byte below SND.UNA, which the peer may
      // report as a duplicate too: that says nothing of a recovery.
      const SeqNumber left(repr.sack_ranges[0]->first);
      const SeqNumber right(repr.sack_ranges[0]->second);
      if (*duplicate > 1 && spurious_.on_dsack(left, right)) undo_episode(cx);
    }
    sack_.update(ack, wire::tcp::min(highest, ack + tx_buffer_.len()), repr.sack_ranges);
  }
  const auto highest_sacked_after = sack_.highest_sacked();

  // 12. Duplicate ACKs and fast retransmit.
  if (seg_ack) {
    const SeqNumber ack = *seg_ack;
    if (local_rx_last_ack_ && repr.payload.empty() && ack == *local_rx_last_ack_ && ack < remote_last_seq_ &&
        remote_win_len_ == old_peer_window) {
      if (dup_acks_ < 255) ++dup_acks_;
      VLOG_DEBUG(TCP_LOG, "received duplicate ACK for seq " + ack.to_string() + " (duplicate nr " +
                              std::to_string(dup_acks_) + (dup_acks_ == 255 ? "+" : "") + ")");
      // Where the ACKs carry SACK blocks RACK judges losses by time instead, so that
      // reordering costs no retransmission.
      const bool sack_blocks = std::any_of(repr.sack_ranges.begin(), repr.sack_ranges.end(),
                                           [](const wire::tcp::SackRange& block) { return block.has_value(); });
      if (!(remote_has_sack_ && sack_blocks) && dup_acks_ >= sack::Scoreboard::DUP_THRESH &&
          !recovery_.active() && may_start_recovery(ack)) {
        timer_.set_for_fast_retransmit();
        VLOG_DEBUG(TCP_LOG, "started fast retransmit");
      }
    } else {
      if (dup_acks_ > 0) {
        dup_acks_ = 0;
        VLOG_DEBUG(TCP_LOG, "reset duplicate ACK count");
      }
      local_rx_last_ack_ = ack;
    }
  }

  // 13. SND.UNA, the recovery point and the retransmission timer.
  if (seg_ack) {
    const SeqNumber ack = *seg_ack;
    local_seq_no_ = ack;
    if (recovery_point_ && ack > *recovery_point_) recovery_point_.reset();
    if (remote_last_seq_ < ack) remote_last_seq_ = ack;
    const SeqNumber highest = highest_sent();
    if (remote_has_sack_ && timer_.kind() != Timer::Kind::Retransmit &&
        timer_.kind() != Timer::Kind::FastRetransmit && timer_.kind() != Timer::Kind::Close &&
        highest > ack && !seq_to_transmit(cx)) {
      timer_.set_for_retransmit(now, rtte_.retransmission_timeout());
    }
    // The episode ends at its recovery point; RACK judges what the ACK shows lost, and a
    // loss starts the next episode.
    if (recovery_.on_ack(ack)) rack_.on_recovery_exit();
    const bool lost = rack_.on_ack(sack_, ack, repr.sack_ranges, dsack, recovery_.active() || restart_.active(),
                                   probe_.srtt(), highest, now);
    // Without SACK, an ACK that moves within the episode (a partial ACK) shows the segment
    // at the new cumulative ACK lost as well: it goes at once (RFC 6582 section 3.2 step 5).
    if (!remote_has_sack_ && recovery_.active() && acked_data > 0) rack_.mark_lost(ack);
    if (lost && !recovery_.active() && timer_.kind() != Timer::Kind::FastRetransmit && sends_data() &&
        may_start_recovery(ack)) {
      timer_.set_for_fast_retransmit();
      VLOG_DEBUG(TCP_LOG, "started fast retransmit");
    }
    // Progress moves the probe on; with nothing outstanding there is nothing to probe.
    if (!(highest > ack)) {
      probe_.disarm();
    } else if (acked_data > 0 || highest_sacked_after != highest_sacked_before) {
      rearm_probe(cx, true);
    }
  }

  update_window_probe(now);
  track_waiting(cx);

  // 14. Timestamps.
  if (repr.timestamp) last_remote_tsval_ = repr.timestamp->tsval;

  // 15. Payload into the receive buffer, in order or held by the assembler.
  if (payload.empty()) return std::nullopt;
  const bool had_out_of_order = !assembler_.is_empty();
  VLOG_TRACE(TCP_LOG, "rx buffer: receiving " + std::to_string(payload.size()) + " octets at offset " +
                          std::to_string(payload_offset));
  // Out-of-order data held already is reported as a duplicate (RFC 2883).
  std::optional<std::pair<SeqNumber, SeqNumber>> duplicate;
  if (const auto held = assembler_.range_containing(payload_offset);
      held && payload_offset + payload.size() <= held->second) {
    duplicate = std::pair{window_start + payload_offset, window_start + (payload_offset + payload.size())};
  }
  auto added = assembler_.add(payload_offset, payload.size());
  while (!added) {
    // Out-of-order data beyond this range gives way, so in-order data always progresses;
    // the peer still holds what it sent there (RFC 2018 section 8).
    std::optional<std::size_t> last_start;
    assembler_.for_each_range([&](std::size_t start, std::size_t) {
      last_start = start;
      return true;
    });
    if (!last_start || payload_offset >= *last_start) break;
    assembler_.drop_last();
    added = assembler_.add(payload_offset, payload.size());
  }
  if (!added) {
    VLOG_DEBUG(TCP_LOG, "assembler: too many holes to add " + std::to_string(payload.size()) +
                            " octets at offset " + std::to_string(payload_offset));
    ++cx.drops.tcp_reassembly_full;
    // Still a duplicate ACK at once: the peer counts it toward its recovery.
    return ack_reply(ip, repr);
  }
  rx_buffer_.write_unallocated(payload_offset, payload);
  if (payload_offset > 0 && remote_has_sack_) sack_report_.note(window_start + payload_offset, window_start, assembler_);
  if (const std::size_t contiguous = assembler_.remove_front(); contiguous > 0) {
    VLOG_TRACE(TCP_LOG, "rx buffer: enqueueing " + std::to_string(contiguous) + " octets (now " +
                            std::to_string(rx_buffer_.len() + contiguous) + ")");
    rx_buffer_.enqueue_unallocated(contiguous);
    if (!rcv_space_time_) {
      rcv_space_time_ = now;
      rcv_space_base_ = remote_seq_no_;
    }
    measure_receive_rtt(now);
  }
  if (!assembler_.is_empty()) VLOG_TRACE(TCP_LOG, "assembler: " + assembler_.to_string());

  // 16. Quick ACKs, then delayed ones (RFC 9293 section 3.8.6.3).
  if (ack_delay_ && ack_to_transmit()) {
    if (quick_ack_budget_ > 0) {
      --quick_ack_budget_;
      ack_timer_ = AckTimer::Immediate;
    } else {
      switch (ack_timer_) {
        case AckTimer::Idle:
          VLOG_TRACE(TCP_LOG, "starting delayed ack timer");
          ack_timer_ = AckTimer::Waiting;
          ack_deadline_ = now + *ack_delay_;
          break;
        case AckTimer::Waiting:
          if (immediate_ack_to_transmit()) {
            VLOG_TRACE(TCP_LOG, "delayed ack timer already started, forcing expiry");
            ack_timer_ = AckTimer::Immediate;
          } else {
            VLOG_TRACE(TCP_LOG, "waiting until delayed ack timer expires");
          }
          break;
        case AckTimer::Immediate: VLOG_TRACE(TCP_LOG, "delayed ack timer already force-expired"); break;
      }
    }
  }

  // 17. Out-of-order data, and data that fills a hole, is acknowledged at once, each
  // segment with its own ACK (RFC 5681 section 4.2) whose first SACK block is the range it
  // landed in (RFC 2018 section 4): an ACK shared by several segments reports only four of
  // the ranges they changed, and the peer sends again what the others hold.
  if (had_out_of_order || !assembler_.is_empty()) {
    VLOG_TRACE(TCP_LOG, "ACKing incoming segment");
    return ack_reply_reporting(ip, repr, duplicate);
  }
  return std::nullopt;
}

void Socket::begin_episode(Context& cx) noexcept {
  spurious_.on_episode();
  episode_group_resent_ = 0;
  if (delivery::Group* group = flow_group(cx.groups)) episode_group_resent_ = group->retransmitted_bytes();
}

void Socket::undo_episode(Context& cx) noexcept {
  VLOG_DEBUG(TCP_LOG, "every segment the recovery sent again arrived twice: undoing it");
  // What a time-out took: the window restarting from one segment, and the rewind to
  // SND.UNA; the flight beyond was not lost, so sending goes on after it.
  restart_.leave();
  remote_last_seq_ = highest_sent();
  // What any episode took: the delivery group's startup, when its resends ended it.
  if (delivery::Group* group = flow_group(cx.groups)) {
    delivery::undo_startup_end(*group, episode_group_resent_, spurious_.resent_bytes());
  }
}

bool Socket::may_start_recovery(SeqNumber ack) const noexcept {
  if (!recovery_point_ || ack > *recovery_point_) return true;
  const auto last_end = sack_.last_end();
  const auto point = sack_.offset_of(*recovery_point_);
  return ack == *recovery_point_ && last_end && point && *last_end > *point;
}

void Socket::update_retransmit_timer_after_ack(Instant now, std::size_t acked, bool all_acknowledged,
                                               bool sampled) noexcept {
  if (acked > 0 && !all_acknowledged) {
    Duration delay = rtte_.retransmission_timeout();
    if (timer_.kind() == Timer::Kind::Retransmit && timer_.delay() > delay && !sampled)
      delay = timer_.delay();
    timer_.set_for_idle(now, keep_alive_);
    timer_.set_for_retransmit(now, delay);
  } else if (acked > 0) {
    timer_.set_for_idle(now, keep_alive_);
  } else if ((timer_.kind() == Timer::Kind::Retransmit || timer_.kind() == Timer::Kind::FastRetransmit) &&
             !all_acknowledged) {
    // Still waiting for the outstanding data.
  } else {
    timer_.set_for_idle(now, keep_alive_);
  }
}

}  // namespace brastack::socket::tcp
