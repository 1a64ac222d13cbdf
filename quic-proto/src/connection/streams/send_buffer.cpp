#include "veltra_proto/connection/streams/send_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "congestion/arith.hpp"
#include "veltra_proto/coding.hpp"

namespace veltra_proto::connection::streams {

void SendBuffer::write(Bytes data) {
  if (data.empty()) return;
  const std::size_t length = data.size();
  segments_.push_back({offset_, std::move(data)});
  offset_ += length;
  unacked_total_ += length;
}

TransmitRange SendBuffer::poll_transmit(std::size_t max_len) {
  assert(max_len > 16);
  std::uint64_t room = max_len;
  // Data acknowledged meanwhile is released and never sent again.
  while (!retransmits_.empty() && retransmits_.map().begin()->second <= acked_base()) retransmits_.pop_min();
  if (!retransmits_.empty()) {
    Range lost = *retransmits_.pop_min();
    lost.start = std::max(lost.start, acked_base());
    if (lost.start != 0) room -= varint_size(lost.start);
    bool encode_length = false;
    if (lost.end - lost.start < room) {
      encode_length = true;
      room -= 8;
    }
    const std::uint64_t end = std::min(lost.end, congestion::sat_add(lost.start, room));
    if (end < lost.end) retransmits_.insert({end, lost.end});
    return {{lost.start, end}, encode_length};
  }

  unsent_ = std::max(unsent_, acked_base());
  if (unsent_ != 0) room -= varint_size(unsent_);
  // Data re-sent after a rewind goes in frames of its own.
  const std::uint64_t limit = unsent_ < highest_unsent_ ? highest_unsent_ : offset_;
  bool encode_length = false;
  if (limit - unsent_ < room) {
    encode_length = true;
    room -= 8;
  }
  const std::uint64_t start = unsent_;
  unsent_ = std::min(limit, congestion::sat_add(unsent_, room));
  return {{start, unsent_}, encode_length};
}

void SendBuffer::ack(Range range) {
  const std::uint64_t base = acked_base();
  range.start = std::max(range.start, base);
  range.end = std::max(range.end, base);
  if (range.empty()) return;
  if (range.start == base) {
    // Extends the acknowledged prefix directly, joining any ranges acknowledged before.
    std::uint64_t new_base = range.end;
    while (!acks_.empty() && acks_.begin()->first <= new_base) {
      const Range next = *acks_.pop_min();
      acked_above_base_ -= next.length();
      new_base = std::max(new_base, next.end);
    }
    release_to(new_base);
    return;
  }
  // Count what was acknowledged before, then add the range (growing a range in place in the
  // common case of acknowledgements arriving in order above a gap).
  std::uint64_t already = 0;
  const auto& ranges = acks_.map();
  auto it = ranges.upper_bound(range.start);
  if (it != ranges.begin()) --it;
  for (; it != ranges.end() && it->first < range.end; ++it) {
    const std::uint64_t start = std::max(it->first, range.start);
    const std::uint64_t end = std::min(it->second, range.end);
    if (end > start) already += end - start;
  }
  acks_.insert(range);
  acked_above_base_ += range.length() - already;
}

void SendBuffer::release_to(std::uint64_t new_base) {
  std::uint64_t drop = new_base - acked_base();
  unacked_total_ -= drop;
  while (drop > 0) {
    if (segments_.empty()) std::abort();  // more acknowledged than was ever written
    Segment& front = segments_.front();
    if (front.bytes.size() <= drop) {
      drop -= front.bytes.size();
      segments_.pop_front();
      ++released_segments_;
    } else {
      front.bytes = *front.bytes.slice_from(static_cast<std::size_t>(drop));
      front.offset += drop;
      drop = 0;
    }
  }
}

void SendBuffer::rewind() {
  highest_unsent_ = std::max(highest_unsent_, unsent_);
  unsent_ = 0;
}

std::deque<SendBuffer::Segment>::const_iterator SendBuffer::segment_holding(std::uint64_t offset) const {
  // The last segment starting at or before offset: first the one the last lookup found and
  // the next two, then a search of them all.
  if (last_found_ >= released_segments_) {
    const std::size_t first = static_cast<std::size_t>(last_found_ - released_segments_);
    for (std::size_t i = first; i < segments_.size() && i < first + 3; ++i) {
      const Segment& segment = segments_[i];
      if (offset < segment.offset) break;
      if (offset - segment.offset < segment.bytes.size()) {
        last_found_ = released_segments_ + i;
        return segments_.begin() + static_cast<std::ptrdiff_t>(i);
      }
    }
  }
  auto at = std::upper_bound(segments_.begin(), segments_.end(), offset,
                             [](std::uint64_t value, const Segment& s) { return value < s.offset; });
  assert(at != segments_.begin());
  --at;
  last_found_ = released_segments_ + static_cast<std::uint64_t>(at - segments_.begin());
  return at;
}

void SendBuffer::copy_range(Range range, std::vector<std::uint8_t>& out) const {
  if (range.empty()) return;
  auto at = segment_holding(range.start);
  std::uint64_t cursor = range.start;
  while (cursor < range.end) {
    assert(at != segments_.end());
    const std::size_t from = static_cast<std::size_t>(cursor - at->offset);
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(at->bytes.size() - from, range.end - cursor));
    out.insert(out.end(), at->bytes.data() + from, at->bytes.data() + from + take);
    cursor += take;
    ++at;
  }
}

void SendBuffer::prefetch_after(std::uint64_t end) {
  constexpr std::size_t LINE = 64;
  std::uint64_t cursor = std::max({end, prefetched_end_, acked_base()});
  const std::uint64_t stop = std::min<std::uint64_t>(offset_, congestion::sat_add(end, PREFETCH_AHEAD));
  if (cursor >= stop) return;
  prefetched_end_ = stop;
  for (auto at = segment_holding(cursor); cursor < stop && at != segments_.end(); ++at) {
    const std::size_t from = static_cast<std::size_t>(cursor - at->offset);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(at->bytes.size() - from, stop - cursor));
    const std::uint8_t* bytes = at->bytes.data() + from;
    for (std::size_t i = 0; i < take; i += LINE) __builtin_prefetch(bytes + i);
    cursor += take;
  }
}

}  // namespace veltra_proto::connection::streams
