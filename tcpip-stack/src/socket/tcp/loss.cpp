#include "brastack/socket/tcp/loss.hpp"

#include <algorithm>

namespace brastack::socket::tcp::loss {

// --- Rack ---

std::size_t Rack::lower(SeqNumber seq) const noexcept {
  std::size_t low = head_;
  std::size_t high = entries_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (entries_[mid].end <= seq) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

void Rack::on_send(SeqNumber start, SeqNumber end, Instant now) {
  if (!(end > start)) return;
  SeqNumber from = start;
  if (head_ < entries_.size() && start < entries_.back().end) {
    // Sent again: every entry it touches counts as sent now.
    ++sends_;
    for (std::size_t i = lower(start); i < entries_.size() && entries_[i].start < end; ++i) {
      Entry& entry = entries_[i];
      entry.xmit = now;
      entry.order = sends_;
      entry.retransmitted = true;
      entry.probe = false;
      entry.lost = false;
    }
    from = entries_.back().end;
    if (!(end > from)) return;
  }
  if (head_ > 64 && head_ * 2 > entries_.size()) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (entry_count() >= MAX_ENTRIES) {
    Entry& last = entries_.back();
    last.end = end;
    last.xmit = now;
    last.order = ++sends_;
    return;
  }
  ++sends_;
  entries_.push_back(Entry{from, end, now, sends_, now, sends_});
}

std::optional<SeqNumber> Rack::entry_end(SeqNumber seq) const noexcept {
  const std::size_t at = lower(seq);
  if (at == entries_.size() || seq < entries_[at].start) return std::nullopt;
  return entries_[at].end;
}

void Rack::on_probe(SeqNumber seq) noexcept {
  const std::size_t at = lower(seq);
  if (at < entries_.size() && !(seq < entries_[at].start)) entries_[at].probe = true;
}

std::optional<SeqNumber> Rack::last_start() const noexcept {
  if (head_ == entries_.size()) return std::nullopt;
  return entries_.back().start;
}

void Rack::delivered(Entry& entry, Instant now) noexcept {
  entry.delivered = true;
  entry.lost = false;
  Instant xmit = entry.xmit;
  std::uint64_t order = entry.order;
  if (entry.probe) {
    // A probe goes after two round trips and more without progress, by when an ACK of the
    // first copy would have come: the ACK is the probe's, even sooner than the least round
    // trip seen, which a path of steady delay matches within its jitter. Ignored, it left
    // the segments before the tail to the retransmission timer.
  } else if (entry.retransmitted) {
    // A segment sent again may be answered for its first copy (RFC 8985 section 6.2 step
    // 2, without timestamps). Sooner than a round trip after the copy, it surely was, and
    // says nothing of the time; later it still may have been, as the round trip grows with
    // a machine's or a path's load: it counts as delivered when first sent. Taken for the
    // copy, it made all that was sent between the two look lost.
    if (min_rtt_ && now - entry.xmit < *min_rtt_) return;
    xmit = entry.first_xmit;
    order = entry.first_order;
  } else {
    min_rtt_ = min_rtt_ ? std::min(*min_rtt_, now - xmit) : now - xmit;
  }
  if (!rack_xmit_ || order > rack_order_) {
    rack_xmit_ = xmit;
    rack_order_ = order;
    rack_end_ = entry.end;
    rack_rtt_ = now - xmit;
  }
  // Delivered below what was delivered before, and never sent again: the path reorders.
  if (!entry.retransmitted && fack_ && entry.end < *fack_) reordering_seen_ = true;
  if (!fack_ || entry.end > *fack_) fack_ = entry.end;
}

bool Rack::on_ack(const sack::Scoreboard& board, SeqNumber una, const wire::tcp::SackRanges& blocks,
                  bool dsack, bool in_recovery, std::optional<Duration> srtt, SeqNumber snd_nxt, Instant now) {
  // Cumulatively acknowledged entries leave the log.
  while (head_ < entries_.size() && entries_[head_].start < una) {
    Entry& entry = entries_[head_];
    if (entry.end > una) {
      entry.start = una;  // partly acknowledged
      break;
    }
    if (entry.delivered) {
      if (sacked_ > 0) --sacked_;
    } else {
      delivered(entry, now);
    }
    ++head_;
  }
  if (head_ == entries_.size()) {
    entries_.clear();
    head_ = 0;
    sacked_ = 0;
  }
  // Entries the SACK blocks cover in full are delivered.
  for (const wire::tcp::SackRange& block : blocks) {
    if (!block) continue;
    const SeqNumber left(block->first);
    const SeqNumber right(block->second);
    if (!(right > left) || !(right > una)) continue;
    for (std::size_t i = lower(wire::tcp::max(left, una)); i < entries_.size() && entries_[i].start < right; ++i) {
      Entry& entry = entries_[i];
      if (entry.delivered || board.next_unsacked(entry.start) < entry.end) continue;
      delivered(entry, now);
      ++sacked_;
    }
  }
  // The reordering window grows by one quarter of the minimum RTT per round trip that
  // reports a DSACK, and falls back after 16 recoveries without one (RFC 8985 section 6.2
  // step 4).
  if (dsack_round_ && una >= *dsack_round_) dsack_round_.reset();
  if (dsack) {
    reordering_seen_ = true;
    if (!dsack_round_) {
      dsack_round_ = snd_nxt;
      ++reo_wnd_mult_;
      reo_wnd_persist_ = REO_WND_PERSIST;
    }
  }
  return detect(in_recovery, srtt, now);
}

void Rack::on_recovery_exit() noexcept {
  if (reo_wnd_persist_ > 0 && --reo_wnd_persist_ == 0) reo_wnd_mult_ = 1;
}

Duration Rack::reorder_window(bool in_recovery, std::optional<Duration> srtt) const noexcept {
  if (!reordering_seen_ && (in_recovery || sacked_ >= sack::Scoreboard::DUP_THRESH)) return Duration{};
  const Duration window = Duration::from_micros(min_rtt_.value_or(Duration{}).total_micros() * reo_wnd_mult_ / 4);
  return srtt ? std::min(window, *srtt) : window;
}

bool Rack::detect(bool in_recovery, std::optional<Duration> srtt, Instant now) noexcept {
  timer_at_.reset();
  if (!rack_xmit_) return false;
  const Duration reo_wnd = reorder_window(in_recovery, srtt);
  bool found = false;
  std::optional<Instant> timeout;
  for (std::size_t i = head_; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    if (entry.delivered || entry.lost) continue;
    if (!(rack_order_ > entry.order)) {
      // Sent in order of sequence: past the most recent delivered segment nothing is older,
      // unless it was sent again.
      if (!(entry.start < rack_end_) && !entry.retransmitted) break;
      continue;
    }
    const Instant deadline = entry.xmit + rack_rtt_ + reo_wnd;
    if (deadline <= now) {
      entry.lost = true;
      found = true;
    } else if (!timeout || deadline > *timeout) {
      timeout = deadline;
    }
  }
  timer_at_ = timeout;
  return found;
}

bool Rack::on_timer(bool in_recovery, std::optional<Duration> srtt, Instant now) {
  if (!timer_at_ || now < *timer_at_) return false;
  return detect(in_recovery, srtt, now);
}

void Rack::on_timeout() noexcept {
  for (std::size_t i = head_; i < entries_.size(); ++i) entries_[i].lost = false;
  timer_at_.reset();
}

void Rack::mark_lost(SeqNumber seq) noexcept {
  const std::size_t at = lower(seq);
  if (at < entries_.size() && !(seq < entries_[at].start) && !entries_[at].delivered) entries_[at].lost = true;
}

std::optional<SeqNumber> Rack::first_lost(const sack::Scoreboard& board, SeqNumber una,
                                          SeqNumber limit) const noexcept {
  for (std::size_t i = head_; i < entries_.size() && entries_[i].start < limit; ++i) {
    const Entry& entry = entries_[i];
    if (!entry.lost || entry.delivered) continue;
    const SeqNumber start = board.next_unsacked(wire::tcp::max(entry.start, una));
    if (start < entry.end && start < limit) return start;
  }
  return std::nullopt;
}

// --- Recovery ---

void Recovery::enter(SeqNumber point) noexcept {
  active_ = true;
  point_ = point;
}

bool Recovery::on_ack(SeqNumber una) noexcept {
  if (!active_ || una < point_) return false;
  active_ = false;
  return true;
}

void Probe::on_rtt_sample(Duration rtt) noexcept {
  // RFC 6298's smoothing, in microseconds.
  if (!srtt_) {
    srtt_ = rtt;
  } else {
    srtt_ = Duration::from_micros((7 * srtt_->total_micros() + rtt.total_micros()) / 8);
  }
}

void Probe::restart(Instant now, Duration retransmit_in, bool small_flight, bool progress) noexcept {
  if (progress) probed_ = false;
  at_.reset();
  if (!srtt_ || probed_) return;
  Duration timeout = *srtt_ * 2 + MARGIN;
  timeout = timeout + (small_flight ? DELAYED_ACK_ALLOWANCE : ACK_DELAY_ALLOWANCE);
  if (timeout < retransmit_in) at_ = now + timeout;
}

void Probe::on_probe() noexcept {
  probed_ = true;
  at_.reset();
}

// --- SpuriousRecovery ---

void SpuriousRecovery::on_episode() noexcept {
  episode_first_ = next_serial_;
  resent_ = 0;
  reported_ = 0;
  judging_ = !path_duplicates_;
}

void SpuriousRecovery::on_resend(SeqNumber start, SeqNumber end) noexcept {
  if (!(end > start)) return;
  resent_ += end - start;
  // A resend that continues the episode's last range joins it (a rewind after a time-out
  // sends one run of segments).
  if (next_serial_ > episode_first_) {
    Range& last = ranges_[(next_serial_ - 1) % MAX_RANGES];
    if (last.end == start) {
      last.end = end;
      return;
    }
  }
  ranges_[next_serial_ % MAX_RANGES] = Range{start, end, next_serial_};
  ++next_serial_;
}

bool SpuriousRecovery::on_dsack(SeqNumber start, SeqNumber end) noexcept {
  if (!(end > start)) return false;
  const std::uint64_t kept = std::min<std::uint64_t>(next_serial_, MAX_RANGES);
  std::optional<std::uint64_t> serial;
  for (std::uint64_t k = 1; k <= kept; ++k) {
    const Range& range = ranges_[(next_serial_ - k) % MAX_RANGES];
    if (!(start < range.start) && !(range.end < end)) {
      serial = range.serial;
      break;
    }
  }
  if (!serial) {
    // Never sent again, as far as the ranges remembered reach.
    if (next_serial_ <= MAX_RANGES) path_duplicates_ = true;
    judging_ = false;
    return false;
  }
  if (!judging_ || *serial < episode_first_) return false;
  reported_ += end - start;
  if (next_serial_ - episode_first_ > MAX_RANGES || reported_ < resent_) return false;
  judging_ = false;
  return true;
}

void RestartWindow::enter(SeqNumber point, std::size_t mss) noexcept {
  active_ = true;
  point_ = point;
  window_ = mss;
}

void RestartWindow::on_ack(std::size_t acked, SeqNumber una) noexcept {
  if (!active_) return;
  if (una >= point_) {
    active_ = false;
    return;
  }
  window_ += acked;
}

}  // namespace brastack::socket::tcp::loss
