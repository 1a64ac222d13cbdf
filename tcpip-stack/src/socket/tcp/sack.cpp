#include "brastack/socket/tcp/sack.hpp"

#include <algorithm>
#include <limits>

namespace brastack::socket::tcp::sack {

void Scoreboard::update(SeqNumber ack, SeqNumber limit, const wire::tcp::SackRanges& blocks) noexcept {
  if (count_ > 0 && base_) {
    if (ack < *base_) return;  // a reordered, older ACK
    const std::uint64_t advance = static_cast<std::uint64_t>(ack - *base_);
    if (base_offset_ > std::numeric_limits<std::uint64_t>::max() - advance) {
      clear();
      return;
    }
    base_offset_ += advance;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (ranges_[i].second <= base_offset_) continue;
      ranges_[kept++] = {std::max(ranges_[i].first, base_offset_), ranges_[i].second};
    }
    count_ = kept;
  }
  if (count_ == 0) base_offset_ = 0;
  base_ = ack;

  if (!(limit > ack)) return;
  const std::int64_t window = limit.distance(ack);
  for (const wire::tcp::SackRange& block : blocks) {
    if (!block) continue;
    const SeqNumber left(block->first);
    const SeqNumber right(block->second);
    if (right.distance(left) <= 0) continue;
    const std::int64_t end = right.distance(ack);
    const std::int64_t start = left.distance(ack);
    if (!(end > 0 && end <= window && start < end)) continue;
    const std::uint64_t start_offset = static_cast<std::uint64_t>(std::max<std::int64_t>(0, start));
    const std::uint64_t end_offset = static_cast<std::uint64_t>(end);
    if (base_offset_ > std::numeric_limits<std::uint64_t>::max() - end_offset) continue;
    merge(base_offset_ + start_offset, base_offset_ + end_offset);
  }
}

void Scoreboard::merge(std::uint64_t start, std::uint64_t end) noexcept {
  // i: ranges that end before the block; j: ranges that start at or before its end.
  std::size_t i = 0;
  while (i < count_ && ranges_[i].second < start) ++i;
  std::size_t j = i;
  while (j < count_ && ranges_[j].first <= end) ++j;
  if (i < j) {
    const std::uint64_t merged_start = std::min(ranges_[i].first, start);
    const std::uint64_t merged_end = std::max(ranges_[j - 1].second, end);
    ranges_[i] = {merged_start, merged_end};
    const std::size_t removed = j - i - 1;
    for (std::size_t k = i + 1; k + removed < count_; ++k) ranges_[k] = ranges_[k + removed];
    count_ -= removed;
    return;
  }
  if (count_ == MAX_RANGES) {
    if (i == count_) return;  // beyond every range held: dropped
    --count_;                 // evict the highest range
  }
  for (std::size_t k = count_; k > i; --k) ranges_[k] = ranges_[k - 1];
  ranges_[i] = {start, end};
  ++count_;
}

std::optional<std::uint64_t> Scoreboard::offset_of(SeqNumber seq) const noexcept {
  if (!base_ || seq < *base_) return std::nullopt;
  return base_offset_ + static_cast<std::uint64_t>(seq - *base_);
}

SeqNumber Scoreboard::next_unsacked(SeqNumber seq) const noexcept {
  if (count_ == 0) return seq;
  const auto offset = offset_of(seq);
  if (!offset) return seq;
  for (std::size_t k = 0; k < count_; ++k) {
    if (ranges_[k].second <= *offset) continue;
    if (ranges_[k].first <= *offset) return seq + static_cast<std::size_t>(ranges_[k].second - *offset);
    return seq;
  }
  return seq;
}

std::size_t Scoreboard::payload_limit(SeqNumber seq, std::size_t length) const noexcept {
  if (count_ == 0) return length;
  const auto offset = offset_of(seq);
  if (!offset) return length;
  for (std::size_t k = 0; k < count_; ++k) {
    if (ranges_[k].second <= *offset) continue;
    if (ranges_[k].first <= *offset) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, ranges_[k].first - *offset));
  }
  return length;
}

std::optional<SeqNumber> Scoreboard::highest_sacked() const noexcept {
  if (count_ == 0 || !base_) return std::nullopt;
  return *base_ + static_cast<std::size_t>(ranges_[count_ - 1].second - base_offset_);
}

std::uint64_t Scoreboard::sacked_bytes(SeqNumber from, SeqNumber to) const noexcept {
  const auto low = offset_of(from);
  const auto high = offset_of(to);
  if (!low || !high || *high <= *low) return 0;
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < count_; ++k) {
    const std::uint64_t start = std::max(ranges_[k].first, *low);
    const std::uint64_t end = std::min(ranges_[k].second, *high);
    if (end > start) bytes += end - start;
  }
  return bytes;
}

void Scoreboard::clear() noexcept {
  base_.reset();
  base_offset_ = 0;
  count_ = 0;
}

}  // namespace brastack::socket::tcp::sack
