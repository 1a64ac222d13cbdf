/*
 * Records which parts of a byte stream have arrived out of order, without holding the bytes. Each
 * run is a hole followed by data, measured from the end of the run before, so absolute offsets
 * come from summing runs from the front. add merges new ranges in, and remove_front takes off data
 * that has become contiguous, which shifts the origin of later offsets. Only the first count_
 * entries of runs_ are meaningful.
 */
#include "brastack/storage/assembler.hpp"

#include <algorithm>
#include <limits>

namespace brastack::storage {

std::size_t Assembler::runs_for(std::size_t capacity) noexcept {
  return std::max(MIN_RUNS, capacity / BUFFER_BYTES_PER_RUN);
}

// At least one run is allowed, so contiguous data can be recorded even with a limit of zero.
Assembler::Assembler(std::size_t max_runs) : max_runs_(std::max<std::size_t>(max_runs, 1)) {}

void Assembler::insert_at(std::size_t index, Run run) noexcept {
  // Shifting up writes one entry past count_, so the caller must first check that count_ is below
  // max_runs_.
  std::move_backward(runs_.get() + index, runs_.get() + count_, runs_.get() + count_ + 1);
  runs_[index] = run;
  ++count_;
}

void Assembler::erase_at(std::size_t index) noexcept {
  std::move(runs_.get() + index + 1, runs_.get() + count_, runs_.get() + index);
  --count_;
}

std::expected<void, TooManyHoles> Assembler::add(std::size_t offset, std::size_t size) {
  if (size == 0) return {};
  if (offset > std::numeric_limits<std::uint32_t>::max() - size) return std::unexpected(TooManyHoles{});
  // Storage is allocated on the first non-empty add and left uninitialized, so entries from count_
  // up must not be read.
  if (!runs_) runs_ = std::make_unique_for_overwrite<Run[]>(max_runs_);
  const std::size_t end = offset + size;

  // Skip the runs whose data ends before the range starts; `base` is where run `index`'s
  // hole begins.
  std::size_t index = 0;
  std::size_t base = 0;
  // The strict comparison stops at a run that ends exactly at offset, so adjacent data merges
  // instead of taking a new run.
  while (index < count_ && base + runs_[index].hole_size + runs_[index].data_size < offset) {
    base += runs_[index].hole_size + runs_[index].data_size;
    ++index;
  }
  if (index == count_) {
    // Beyond every run.
    if (count_ == max_runs_) return std::unexpected(TooManyHoles{});
    runs_[count_++] = Run{static_cast<std::uint32_t>(offset - base), static_cast<std::uint32_t>(size)};
    return {};
  }
  const std::size_t data_start = base + runs_[index].hole_size;
  const std::size_t data_end = data_start + runs_[index].data_size;
  if (end < data_start) {
    // Inside the hole, touching neither side: a new run before this one.
    if (count_ == max_runs_) return std::unexpected(TooManyHoles{});
    insert_at(index, Run{static_cast<std::uint32_t>(offset - base), static_cast<std::uint32_t>(size)});
    // The old hole is split in two: adding 3 bytes at 2 to "[ (10) 5 ]" gives "[ (2) 3 (5) 5 ]".
    runs_[index + 1].hole_size = static_cast<std::uint32_t>(data_start - end);
    return {};
  }
  // The range overlaps or touches this run's data: merge, and absorb every later run whose
  // data it reaches.
  const std::size_t merged_start = std::min(offset, data_start);
  std::size_t merged_end = std::max(end, data_end);
  std::size_t next = index + 1;
  std::size_t at = data_end;  // where run `next`'s hole begins
  // Adding 8 bytes at 4 to "[ 4 (2) 4 (3) 5 ]" reaches 12, absorbs the second run and stops before
  // the third at 13, whose hole shrinks to 1: "[ 12 (1) 5 ]".
  while (next < count_ && at + runs_[next].hole_size <= merged_end) {
    at += runs_[next].hole_size + runs_[next].data_size;
    merged_end = std::max(merged_end, at);
    ++next;
  }
  if (next < count_)
    runs_[next].hole_size = static_cast<std::uint32_t>(at + runs_[next].hole_size - merged_end);
  runs_[index] = Run{static_cast<std::uint32_t>(merged_start - base),
                     static_cast<std::uint32_t>(merged_end - merged_start)};
  const std::size_t absorbed = next - index - 1;
  if (absorbed > 0) {
    std::move(runs_.get() + next, runs_.get() + count_, runs_.get() + index + 1);
    count_ -= absorbed;
  }
  return {};
}

std::size_t Assembler::remove_front() noexcept {
  if (count_ == 0 || runs_[0].hole_size != 0) return 0;
  const std::size_t taken = runs_[0].data_size;
  // The next run's hole already counts from the end of the removed data, so it needs no
  // adjustment.
  erase_at(0);
  return taken;
}

void Assembler::drop_last() noexcept {
  // Forgets the run with the highest offsets; no other run is measured from it.
  if (count_ > 0) --count_;
}

std::optional<std::pair<std::size_t, std::size_t>> Assembler::range_containing(
    std::size_t offset) const noexcept {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for_each_range([&](std::size_t start, std::size_t end) {
    // Ranges are half-open: for data from 4 to 9, offset 9 is outside.
    if (offset < start) return false;
    if (offset < end) {
      found = std::pair{start, end};
      return false;
    }
    return true;
  });
  return found;
}

std::string Assembler::to_string() const {
  std::string text = "[ ";
  for (std::size_t i = 0; i < count_; ++i) {
    const Run& run = runs_[i];
    if (run.hole_size != 0) text += "(" + std::to_string(run.hole_size) + ") ";
    text += std::to_string(run.data_size) + " ";
  }
  return text + "]";
}

}  // namespace brastack::storage
