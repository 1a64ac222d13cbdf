#include "brastack/socket/tcp/sack_report.hpp"

#include <algorithm>
#include <cstdint>

namespace brastack::socket::tcp::sack {

namespace sack_report_detail {

std::optional<std::pair<std::size_t, std::size_t>> held_range(SeqNumber seq, SeqNumber rcv_nxt,
                                                              const storage::Assembler& held) {
  if (seq < rcv_nxt) return std::nullopt;
  return held.range_containing(seq - rcv_nxt);
}

}  // namespace sack_report_detail

void Report::note(SeqNumber seq, SeqNumber rcv_nxt, const storage::Assembler& held) noexcept {
  const auto range = sack_report_detail::held_range(seq, rcv_nxt, held);
  // Entries of the same range, or below RCV.NXT, make way.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry entry = recent_[i];
    if (entry.seq < rcv_nxt) continue;
    const std::size_t offset = entry.seq - rcv_nxt;
    if (range && offset >= range->first && offset < range->second) continue;
    recent_[kept++] = entry;
  }
  const std::size_t count = std::min(kept, MAX_RECENT - 1);
  std::move_backward(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(count),
                     recent_.begin() + static_cast<std::ptrdiff_t>(count + 1));
  recent_[0] = Entry{seq, 0};
  count_ = count + 1;
}

void Report::write(wire::tcp::SackRanges& blocks, std::size_t room, SeqNumber rcv_nxt,
                   const storage::Assembler& held) const noexcept {
  room = std::min(room, blocks.size());
  std::size_t count = 0;
  if (duplicate_) blocks[count++] = std::pair{duplicate_->first.value(), duplicate_->second.value()};
  // The range holding a duplicate follows it even when the two are one (RFC 2883 section 4).
  const std::size_t first_range = count;
  const auto push = [&](std::size_t start, std::size_t end) {
    const std::pair block{(rcv_nxt + start).value(), (rcv_nxt + end).value()};
    for (std::size_t i = first_range; i < count; ++i) {
      if (blocks[i] == block) return;
    }
    blocks[count++] = block;
  };
  // Ranges that changed, the latest first. When more changed than one ACK holds, this one
  // takes the lowest of them and a later ACK the others: a range first reported below one
  // reported before looks to the peer like reordering.
  std::array<std::pair<std::size_t, std::size_t>, MAX_RECENT> changed{};
  std::size_t changed_count = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (recent_[i].reports != 0) continue;
    const auto range = sack_report_detail::held_range(recent_[i].seq, rcv_nxt, held);
    if (range && std::find(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(changed_count),
                           *range) == changed.begin() + static_cast<std::ptrdiff_t>(changed_count)) {
      changed[changed_count++] = *range;
    }
  }
  if (changed_count > room - count) {
    std::array<std::size_t, MAX_RECENT> starts{};
    for (std::size_t i = 0; i < changed_count; ++i) starts[i] = changed[i].first;
    std::nth_element(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(room - count - 1),
                     starts.begin() + static_cast<std::ptrdiff_t>(changed_count));
    const std::size_t highest_start = starts[room - count - 1];
    for (std::size_t i = 0; i < changed_count && count < room; ++i) {
      if (changed[i].first <= highest_start) push(changed[i].first, changed[i].second);
    }
    return;
  }
  for (std::size_t i = 0; i < changed_count; ++i) push(changed[i].first, changed[i].second);
  // Then the ranges reported once, then the others reported before, each the latest first.
  for (const bool once : {true, false}) {
    for (std::size_t i = 0; i < count_ && count < room; ++i) {
      if (recent_[i].reports == 0 || (recent_[i].reports == 1) != once) continue;
      if (const auto range = sack_report_detail::held_range(recent_[i].seq, rcv_nxt, held)) {
        push(range->first, range->second);
      }
    }
  }
  held.for_each_range([&](std::size_t start, std::size_t end) {
    if (count == room) return false;
    push(start, end);
    return true;
  });
}

void Report::sent(const wire::tcp::SackRanges& blocks, std::size_t room, SeqNumber rcv_nxt,
                  const storage::Assembler& held) noexcept {
  duplicate_.reset();
  const auto used = static_cast<std::size_t>(std::count_if(
      blocks.begin(), blocks.end(), [](const wire::tcp::SackRange& block) { return block.has_value(); }));
  bool left_out = false;
  for (std::size_t i = 0; i < count_; ++i) {
    Entry& entry = recent_[i];
    if (entry.reports >= REPORTS) continue;
    // An entry no longer held needs no report.
    if (!sack_report_detail::held_range(entry.seq, rcv_nxt, held)) {
      entry.reports = REPORTS;
      continue;
    }
    const bool carried = std::any_of(blocks.begin(), blocks.end(), [&](const wire::tcp::SackRange& block) {
      return block && SeqNumber(block->first) <= entry.seq && entry.seq < SeqNumber(block->second);
    });
    if (carried) {
      ++entry.reports;
    } else if (entry.reports == 1) {
      left_out = true;
    }
  }
  // A full ACK that left out ranges reported once: another ACK repeats them.
  repeat_owed_ = left_out && used >= room;
}

bool Report::pending(SeqNumber rcv_nxt) const noexcept {
  if (duplicate_ || repeat_owed_) return true;
  for (std::size_t i = 0; i < count_; ++i) {
    if (recent_[i].reports == 0 && recent_[i].seq >= rcv_nxt) return true;
  }
  return false;
}

void Report::clear() noexcept {
  count_ = 0;
  duplicate_.reset();
  repeat_owed_ = false;
}

}  // namespace brastack::socket::tcp::sack
