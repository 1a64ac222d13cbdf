#include "brastack/socket/tcp/loss.hpp"

#include <algorithm>

namespace brastack::socket::tcp::loss {

void Recovery::enter(SeqNumber una, SeqNumber point) noexcept {
  active_ = true;
  point_ = point;
  first_due_ = true;
  high_rxt_ = una;
  count_ = 0;
}

void Recovery::leave() noexcept {
  active_ = false;
  first_due_ = false;
  count_ = 0;
}

std::optional<SeqNumber> Recovery::next_segment(const sack::Scoreboard& board, SeqNumber una,
                                                SeqNumber snd_nxt, std::size_t mss,
                                                bool nothing_new) const noexcept {
  if (!active_) return std::nullopt;
  for (std::size_t i = 0; i < count_; ++i) {
    if (!sent_[i].lost || sent_[i].end <= una) continue;
    const SeqNumber start = board.next_unsacked(wire::tcp::max(sent_[i].start, una));
    if (start < sent_[i].end) return start;
  }
  if (first_due_) {
    const SeqNumber first = board.next_unsacked(una);
    return first < snd_nxt ? std::optional(first) : std::nullopt;
  }
  const SeqNumber next = board.next_unsacked(wire::tcp::max(una, high_rxt_));
  if (next >= snd_nxt) return std::nullopt;
  const auto highest = board.highest_sacked();
  if (!highest) return next == una ? std::optional(next) : std::nullopt;
  if (next >= *highest) return std::nullopt;
  if (nothing_new || board.is_lost(next, mss)) return next;
  return std::nullopt;
}

void Recovery::on_retransmit(SeqNumber start, SeqNumber end, SeqNumber snd_nxt) noexcept {
  if (!active_) return;
  first_due_ = false;
  if (end > high_rxt_) high_rxt_ = end;
  // The same hole sent again updates its record.
  std::size_t at = 0;
  while (at < count_ && sent_[at].end <= start) ++at;
  if (at < count_ && sent_[at].start <= start) {
    sent_[at].end = wire::tcp::max(sent_[at].end, end);
    sent_[at].fence = snd_nxt;
    sent_[at].lost = false;
    return;
  }
  if (count_ == MAX_TRACKED) return;
  std::move_backward(sent_.begin() + static_cast<std::ptrdiff_t>(at),
                     sent_.begin() + static_cast<std::ptrdiff_t>(count_),
                     sent_.begin() + static_cast<std::ptrdiff_t>(count_ + 1));
  sent_[at] = Sent{start, end, snd_nxt, false};
  ++count_;
}

void Recovery::on_ack(const sack::Scoreboard& board, SeqNumber una) noexcept {
  if (!active_) return;
  if (una >= point_) {
    leave();
    return;
  }
  const auto highest = board.highest_sacked();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    Sent entry = sent_[i];
    if (entry.end <= una) continue;
    const SeqNumber from = wire::tcp::max(entry.start, una);
    if (board.next_unsacked(from) >= entry.end) continue;
    // On a path that keeps order, SACKed data sent after the retransmission means it was
    // lost too.
    if (highest && *highest > entry.fence) entry.lost = true;
    sent_[kept++] = entry;
  }
  count_ = kept;
}

void Probe::on_rtt_sample(Duration rtt) noexcept {
  // RFC 6298's smoothing, in microseconds.
  if (!srtt_) {
    srtt_ = rtt;
  } else {
    srtt_ = Duration::from_micros((7 * srtt_->total_micros() + rtt.total_micros()) / 8);
  }
}

void Probe::arm(Instant now, Duration rto, bool small_flight) noexcept {
  at_.reset();
  if (!srtt_ || small_flight) return;
  const Duration timeout = (*srtt_ * 2 + MARGIN) * (std::uint64_t{1} << backoff_);
  if (timeout < rto) at_ = now + timeout;
}

void Probe::restart(Instant now, Duration rto, bool small_flight) noexcept {
  backoff_ = 0;
  arm(now, rto, small_flight);
}

void Probe::on_probe(Instant now, Duration rto, bool small_flight) noexcept {
  if (backoff_ < MAX_BACKOFF) ++backoff_;
  arm(now, rto, small_flight);
}

}  // namespace brastack::socket::tcp::loss
