// When the socket gives up a connection that nobody ended: a peer that acknowledges
// nothing, or takes nothing while data waits to be sent, and an orphan whose peer takes none
// of what is left or never sends its FIN.

#include <algorithm>

#include "brastack/socket/tcp.hpp"

namespace brastack::socket::tcp {

std::string_view to_string(GiveUpReason reason) {
  switch (reason) {
    case GiveUpReason::PeerSilent: return "peer acknowledged nothing for too long";
    case GiveUpReason::PeerTookNothing: return "peer took nothing for too long while data waited to be sent";
    case GiveUpReason::OrphanNothingTaken: return "peer of an orphaned connection took nothing for too long";
    case GiveUpReason::OrphanWindowClosed:
      return "peer window closed on an orphaned connection's data too long";
    case GiveUpReason::OrphanFinWait2: return "orphaned connection waited too long for the peer's FIN";
  }
  return "peer acknowledged nothing for too long";
}

bool Socket::data_waiting() const noexcept {
  // Asked on every segment and visit, where most find nothing queued: that test comes first.
  return (writer_waiting_ || !tx_buffer_.is_empty()) && remote_win_len_ > 0 && sends_data() &&
         !(highest_sent() > local_seq_no_);
}

void Socket::track_waiting(Context& cx) noexcept {
  if (!data_waiting()) {
    waiting_since_.reset();
    return;
  }
  if (!waiting_since_) waiting_since_ = cx.now;
  // The device's last take is read only while data waits: give_up() counts none from before
  // the wait began.
  if (const delivery::Group* group = flow_group(cx.groups)) {
    if (const auto took = group->took_at(); took && (!device_took_at_ || *took > *device_took_at_)) {
      device_took_at_ = took;
    }
  }
}

std::optional<Socket::GiveUp> Socket::give_up() const noexcept {
  std::optional<GiveUp> first;
  const auto consider = [&](Instant at, GiveUpReason reason) {
    if (!first || at < first->at) first = GiveUp{at, reason};
  };
  // Re-sent data or a FIN that the peer leaves unanswered (RFC 1122 section 4.2.3.5).
  if (silent_since_ && sends_data()) consider(*silent_since_ + silent_peer_limit_, GiveUpReason::PeerSilent);
  // Data with nothing of it in flight is never re-sent: it waits behind the device's send
  // allowance, which the device's other connections fill. Once neither the peer nor the
  // device has taken anything for as long, the device is as silent as one that leaves
  // re-sends unanswered; while it takes its other connections' data, this one waits its turn.
  if (waiting_since_ && data_waiting()) {
    Instant since = *waiting_since_;
    if (peer_took_at_) since = std::max(since, *peer_took_at_);
    if (device_took_at_) since = std::max(since, *device_took_at_);
    consider(since + silent_peer_limit_, GiveUpReason::PeerTookNothing);
  }
  if (!orphaned_at_) return first;
  // A peer that answers every probe keeps a connection alive indefinitely (RFC 1122 section
  // 4.2.2.17), but an orphan's data, or its end, has no one waiting for it.
  if (window_stalled_since_) {
    consider(std::max(*orphaned_at_, *window_stalled_since_) + orphan_limits_.closed_window,
             GiveUpReason::OrphanWindowClosed);
  }
  // Nor does an orphan wait longer for a peer that takes none of what is left: one that is
  // gone, whatever holds that back meanwhile (the re-sends lost, or the device's send
  // allowance taken by its other connections to the same silent peer).
  if (sends_data() && (!tx_buffer_.is_empty() || writer_waiting_ || fin_queued())) {
    const Instant since = peer_took_at_ ? std::max(*orphaned_at_, *peer_took_at_) : *orphaned_at_;
    consider(since + orphan_limits_.closed_window, GiveUpReason::OrphanNothingTaken);
  }
  if (state_ == State::FinWait2 && fin_wait_2_since_) {
    consider(std::max(*orphaned_at_, *fin_wait_2_since_) + orphan_limits_.fin_wait_2,
             GiveUpReason::OrphanFinWait2);
  }
  return first;
}

}  // namespace brastack::socket::tcp
