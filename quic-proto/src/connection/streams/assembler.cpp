#include "veltra_proto/connection/streams/assembler.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace veltra_proto::connection::streams {

namespace assembler_detail {

// Heap order: the lowest offset comes first; at one offset the longer piece does.
bool served_before(const Assembler::Buffer& a, const Assembler::Buffer& b) {
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.bytes.size() > b.bytes.size();
}

Bytes tail_of(const Bytes& bytes, std::size_t from) {
  return bytes.slice_from(from).value_or(Bytes{});
}

}  // namespace assembler_detail

bool Assembler::insert(std::uint64_t offset, Bytes bytes, std::size_t allocation_size) {
  const std::size_t length = bytes.size();
  const std::uint64_t data_end = offset + length;
  end_ = std::max(end_, data_end);

  if (received_ranges_) {
    if (length > 0) {
      // Only the parts never received before are kept, each as its own piece.
      auto fresh = [&](std::uint64_t start, std::uint64_t stop) {
        push({start, *bytes.slice(start - offset, stop - start), allocation_size, false});
      };
      std::uint64_t cursor = offset;
      {
        auto replace = received_ranges_->replace({offset, data_end});
        while (auto present = replace.next()) {
          if (present->start > cursor) fresh(cursor, present->start);
          cursor = std::max(cursor, present->end);
        }
      }
      if (cursor < data_end) fresh(cursor, data_end);
    }
  } else {
    if (data_end <= bytes_consumed_) {
      if (length > 0) return false;  // already read
    } else {
      if (offset < bytes_consumed_) {
        bytes = assembler_detail::tail_of(bytes, bytes_consumed_ - offset);
        offset = bytes_consumed_;
      }
      if (!bytes.empty()) push({offset, std::move(bytes), allocation_size, false});
    }
  }

  if (!over_limits()) return false;
  defragment();
  return heap_.size() >= MAX_PIECES_AFTER_DEFRAGMENT;
}

bool Assembler::over_limits() const {
  const std::uint64_t unread = end_ - std::min(end_, bytes_consumed_);
  const std::size_t unique = static_cast<std::size_t>(std::min<std::uint64_t>(buffered_, unread));
  const std::size_t over_allocation = allocated_ > unique ? allocated_ - unique : 0;
  const std::size_t threshold = std::max(unique * 3 / 2, MIN_OVER_ALLOCATION);
  return over_allocation > threshold || heap_.size() >= DEFRAGMENT_PIECES;
}

void Assembler::defragment() {
  std::sort(heap_.begin(), heap_.end(), assembler_detail::served_before);

  // Trim overlaps and drop what is covered. In ordered mode nothing below the read offset is
  // needed again, so it goes too: a stale duplicate must not reach an unordered reader later.
  std::uint64_t covered = ordered() ? bytes_consumed_ : 0;
  std::vector<bool>& compact = compact_scratch_;
  compact.clear();
  std::size_t count = 0;
  for (std::size_t i = 0; i < heap_.size(); ++i) {
    Buffer piece = std::move(heap_[i]);
    if (piece.bytes.empty() || piece.end() <= covered) continue;
    if (piece.offset < covered) {
      piece.bytes = assembler_detail::tail_of(piece.bytes, covered - piece.offset);
      piece.offset = covered;
    }
    covered = piece.end();
    compact.push_back(piece.defragmented || piece.bytes.size() * 6 / 5 >= piece.allocation_size);
    heap_[count++] = std::move(piece);
  }
  heap_.resize(count);

  // Each run of contiguous pieces becomes one piece, so that the piece count afterwards is
  // the number of gaps: a lone compact piece stays as it is, every other run is copied into
  // one shared allocation. (Keeping contiguous compact pieces apart would let a peer that
  // merely lost one early packet of a large window be refused for "too many gaps".)
  auto run_end = [&](std::size_t first) {
    std::size_t last = first + 1;
    while (last < count && heap_[last].offset == heap_[last - 1].end()) ++last;
    return last;
  };
  std::size_t copy_total = 0;
  for (std::size_t first = 0; first < count;) {
    const std::size_t last = run_end(first);
    if (last - first > 1 || !compact[first])
      copy_total += static_cast<std::size_t>(heap_[last - 1].end() - heap_[first].offset);
    first = last;
  }

  std::shared_ptr<std::uint8_t[]> storage;
  if (copy_total > 0) storage = std::make_shared_for_overwrite<std::uint8_t[]>(copy_total);
  std::size_t kept = 0;
  std::size_t written = 0;
  std::size_t total = 0;
  for (std::size_t first = 0; first < count;) {
    const std::size_t last = run_end(first);
    if (last - first == 1 && compact[first]) {
      Buffer piece = std::move(heap_[first]);
      piece.allocation_size = piece.bytes.size();
      total += piece.bytes.size();
      heap_[kept++] = std::move(piece);
    } else {
      const std::uint64_t run_offset = heap_[first].offset;
      const std::size_t run_start = written;
      for (std::size_t i = first; i < last; ++i) {
        std::memcpy(storage.get() + written, heap_[i].bytes.data(), heap_[i].bytes.size());
        written += heap_[i].bytes.size();
      }
      const std::size_t run_length = written - run_start;
      total += run_length;
      heap_[kept++] = Buffer{run_offset, Bytes::share(storage, {storage.get() + run_start, run_length}),
                             run_length, true};
    }
    first = last;
  }
  heap_.resize(kept);
  for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
  buffered_ = total;
  allocated_ = total;
}

std::optional<IllegalOrderedRead> Assembler::ensure_ordering(bool ordered_read) {
  if (ordered_read) {
    if (received_ranges_) return IllegalOrderedRead{};
    return std::nullopt;
  }
  if (received_ranges_) return std::nullopt;
  if (!heap_.empty()) defragment();
  RangeSet ranges;
  if (bytes_consumed_ > 0) ranges.insert({0, bytes_consumed_});
  for (const Buffer& piece : heap_) ranges.insert({piece.offset, piece.end()});
  received_ranges_ = std::move(ranges);
  return std::nullopt;
}

std::optional<Chunk> Assembler::read(std::size_t max_length, bool ordered_read) {
  if (ordered_read) {
    for (;;) {
      if (heap_.empty()) return std::nullopt;
      const Buffer& top = heap_.front();
      if (top.offset > bytes_consumed_) return std::nullopt;  // a gap
      if (top.end() <= bytes_consumed_) {
        buffered_ -= top.bytes.size();
        allocated_ -= std::min(allocated_, top.allocation_size);
        pop();
        continue;
      }
      if (top.offset < bytes_consumed_) {
        advance_top(static_cast<std::size_t>(bytes_consumed_ - top.offset));
        continue;
      }
      break;
    }
  } else if (heap_.empty()) {
    return std::nullopt;
  }

  Buffer& top = heap_.front();
  if (max_length < top.bytes.size()) {
    Chunk chunk{top.offset, *top.bytes.slice(0, max_length)};
    advance_top(max_length);
    bytes_consumed_ += max_length;
    return chunk;
  }
  Chunk chunk{top.offset, std::move(top.bytes)};
  bytes_consumed_ += chunk.bytes.size();
  buffered_ -= chunk.bytes.size();
  allocated_ -= std::min(allocated_, top.allocation_size);
  pop();
  return chunk;
}

void Assembler::advance_top(std::size_t n) {
  Buffer& top = heap_.front();
  top.bytes = assembler_detail::tail_of(top.bytes, n);
  top.offset += n;
  buffered_ -= n;
  sift_down(0);
}

void Assembler::clear() {
  heap_.clear();
  buffered_ = 0;
  allocated_ = 0;
}

void Assembler::reinitialize() {
  clear();
  if (heap_.capacity() > MAX_KEPT_PIECE_CAPACITY) {
    heap_ = std::vector<Buffer>();
    compact_scratch_ = std::vector<bool>();
  }
  received_ranges_.reset();
  bytes_consumed_ = 0;
  end_ = 0;
}

void Assembler::push(Buffer buffer) {
  buffered_ += buffer.bytes.size();
  allocated_ += buffer.allocation_size;
  heap_.push_back(std::move(buffer));
  sift_up(heap_.size() - 1);
}

void Assembler::pop() {
  if (heap_.size() > 1) std::swap(heap_.front(), heap_.back());
  heap_.pop_back();
  if (!heap_.empty()) sift_down(0);
}

void Assembler::sift_up(std::size_t index) {
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!assembler_detail::served_before(heap_[index], heap_[parent])) return;
    std::swap(heap_[index], heap_[parent]);
    index = parent;
  }
}

void Assembler::sift_down(std::size_t index) {
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t best = index;
    const std::size_t left = 2 * index + 1;
    const std::size_t right = left + 1;
    if (left < size && assembler_detail::served_before(heap_[left], heap_[best])) best = left;
    if (right < size && assembler_detail::served_before(heap_[right], heap_[best])) best = right;
    if (best == index) return;
    std::swap(heap_[index], heap_[best]);
    index = best;
  }
}

}  // namespace veltra_proto::connection::streams
