#pragma once
// A fixed-capacity circular buffer. Its storage is allocated once, when something is first
// written into it, so a buffer that is never used costs nothing (a half-open connection's);
// after that enqueue and dequeue never allocate, and copy in at most two contiguous pieces.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "brastack/usage.hpp"

namespace brastack::storage {

template <class T>
class RingBuffer {
 public:
  RingBuffer() = default;
  // Room for `capacity` elements; the storage comes with the first write. Elements are
  // default-initialised: bytes hold whatever the allocator gave until they are written.
  explicit RingBuffer(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }
  // Whether the storage has been allocated.
  bool has_storage() const noexcept { return storage_ != nullptr; }
  // Allocates the storage now, for a caller that handles the failure (std::bad_alloc).
  void allocate() {
    if (!storage_) storage_ = std::make_unique_for_overwrite<T[]>(capacity_);
  }
  // Larger storage, keeping every element where it is relative to the read position: the
  // readable ones and those written ahead of them (out-of-order data) alike.
  void grow(std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (storage_) {
      auto larger = std::make_unique_for_overwrite<T[]>(capacity);
      for (std::size_t i = 0; i < capacity_; ++i) larger[i] = std::move(storage_[wrap(read_at_ + i)]);
      storage_ = std::move(larger);
    }
    read_at_ = 0;
    capacity_ = capacity;
  }
  // An empty buffer back to a smaller capacity; its storage goes and comes again with the
  // next write. Nothing written ahead of the read position may be held.
  void shrink_empty(std::size_t capacity) noexcept {
    if (!is_empty() || capacity >= capacity_) return;
    storage_.reset();
    read_at_ = 0;
    capacity_ = capacity;
  }

  std::size_t len() const noexcept { return length_; }
  // Free elements.
  std::size_t window() const noexcept { return capacity() - length_; }
  bool is_empty() const noexcept { return length_ == 0; }
  bool is_full() const noexcept { return length_ == capacity(); }
  void clear() noexcept {
    read_at_ = 0;
    length_ = 0;
  }

  // --- one element ---

  // The slot for one more element, or nothing when full.
  T* enqueue_one() noexcept {
    if (is_full()) return nullptr;
    allocate();
    T* slot = &storage_[wrap(read_at_ + length_)];
    ++length_;
    return slot;
  }
  // The oldest element, removed, or nothing when empty.
  T* dequeue_one() noexcept {
    if (is_empty()) return nullptr;
    T* element = &storage_[read_at_];
    read_at_ = wrap(read_at_ + 1);
    --length_;
    return element;
  }
  T* peek_one() noexcept { return is_empty() ? nullptr : &storage_[read_at_]; }
  // The element `index` places after the oldest one; index must be below len().
  T& at(std::size_t index) noexcept { return storage_[wrap(read_at_ + index)]; }
  const T& at(std::size_t index) const noexcept { return storage_[wrap(read_at_ + index)]; }
  // Removes the oldest element only when `f` (which sees it) succeeds; f returns a
  // std::expected-like value. Empty: nullopt.
  template <class F>
  auto dequeue_one_with(F&& f) -> std::optional<decltype(f(std::declval<T&>()))> {
    if (is_empty()) return std::nullopt;
    auto result = f(storage_[read_at_]);
    if (result) {
      read_at_ = wrap(read_at_ + 1);
      --length_;
    }
    return result;
  }

  // --- runs of elements ---

  // The contiguous free space after the write position, after returning the read position
  // to 0 when the buffer is empty.
  std::span<T> contiguous_free() noexcept {
    if (is_empty()) read_at_ = 0;
    if (is_full()) return {};
    allocate();
    const std::size_t write_at = wrap(read_at_ + length_);
    const std::size_t until_end = capacity() - write_at;
    return elements().subspan(write_at, std::min(until_end, window()));
  }
  // Lets `f` fill the contiguous free space; f returns (count written, result).
  template <class F>
  auto enqueue_many_with(F&& f) {
    std::span<T> space = contiguous_free();
    auto [count, result] = f(space);
    if (count > space.size()) usage_error("ring buffer producer wrote more than it was given");
    length_ += count;
    return std::pair{count, result};
  }
  // Copies as many elements as fit, in up to two pieces; returns the count.
  std::size_t enqueue_slice(std::span<const T> data) noexcept {
    std::size_t done = 0;
    for (int piece = 0; piece < 2 && done < data.size(); ++piece) {
      std::span<T> space = contiguous_free();
      const std::size_t count = std::min(space.size(), data.size() - done);
      std::copy_n(data.begin() + done, count, space.begin());
      length_ += count;
      done += count;
    }
    return done;
  }

  // The contiguous stored elements from the read position.
  std::span<T> contiguous_stored() noexcept {
    if (is_empty()) return {};
    return elements().subspan(read_at_, std::min(capacity() - read_at_, length_));
  }
  // Lets `f` consume from the contiguous stored elements; f returns (count taken, result).
  template <class F>
  auto dequeue_many_with(F&& f) {
    std::span<T> stored = contiguous_stored();
    auto [count, result] = f(stored);
    if (count > stored.size()) usage_error("ring buffer consumer took more than it was given");
    dequeue_allocated(count);
    return std::pair{count, result};
  }
  // Moves as many stored elements as fit into `out`, in up to two pieces.
  std::size_t dequeue_slice(std::span<T> out) noexcept {
    std::size_t done = 0;
    for (int piece = 0; piece < 2 && done < out.size(); ++piece) {
      std::span<T> stored = contiguous_stored();
      const std::size_t count = std::min(stored.size(), out.size() - done);
      std::copy_n(stored.begin(), count, out.begin() + done);
      dequeue_allocated(count);
      done += count;
    }
    return done;
  }

  // --- stored and free space by offset ---

  // Up to `size` contiguous free elements starting `offset` after the write position.
  std::span<T> get_unallocated(std::size_t offset, std::size_t size) noexcept {
    if (offset >= window() || size == 0) return {};
    allocate();
    const std::size_t start = wrap(read_at_ + length_ + offset);
    const std::size_t count = std::min({size, window() - offset, capacity() - start});
    return elements().subspan(start, count);
  }
  // Writes into the free space `offset` after the write position without changing the
  // length: nothing when the offset is beyond the free space, else at most what follows it.
  std::size_t write_unallocated(std::size_t offset, std::span<const T> data) noexcept {
    std::size_t done = 0;
    for (int piece = 0; piece < 2 && done < data.size(); ++piece) {
      std::span<T> space = get_unallocated(offset + done, data.size() - done);
      if (space.empty()) break;
      std::copy_n(data.begin() + done, space.size(), space.begin());
      done += space.size();
    }
    return done;
  }
  // Counts free elements as stored (written earlier by write_unallocated).
  void enqueue_unallocated(std::size_t count) noexcept {
    if (count > window()) usage_error("ring buffer enqueue beyond its free space");
    length_ += count;
  }
  // Up to `size` contiguous stored elements starting `offset` after the read position.
  std::span<const T> get_allocated(std::size_t offset, std::size_t size) const noexcept {
    if (offset >= length_ || size == 0) return {};
    const std::size_t start = wrap(read_at_ + offset);
    const std::size_t count = std::min({size, length_ - offset, capacity() - start});
    return std::span<const T>(storage_.get(), capacity_).subspan(start, count);
  }
  // Copies stored elements from `offset` into `out`, in up to two pieces.
  std::size_t read_allocated(std::size_t offset, std::span<T> out) const noexcept {
    std::size_t done = 0;
    for (int piece = 0; piece < 2 && done < out.size(); ++piece) {
      std::span<const T> stored = get_allocated(offset + done, out.size() - done);
      if (stored.empty()) break;
      std::copy(stored.begin(), stored.end(), out.begin() + done);
      done += stored.size();
    }
    return done;
  }
  // Drops stored elements from the front.
  void dequeue_allocated(std::size_t count) noexcept {
    if (count > length_) usage_error("ring buffer dequeue beyond its stored elements");
    read_at_ = capacity() == 0 ? 0 : wrap(read_at_ + count);
    length_ -= count;
  }

  // Position of the oldest element, for tests of the wrap-around rules.
  std::size_t read_position() const noexcept { return read_at_; }

 private:
  std::size_t wrap(std::size_t index) const noexcept {
    const std::size_t cap = capacity();
    return cap == 0 ? 0 : (index >= cap ? index - cap : index);
  }
  std::span<T> elements() noexcept { return std::span<T>(storage_.get(), capacity_); }

  std::unique_ptr<T[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t read_at_ = 0;
  std::size_t length_ = 0;
};

}  // namespace brastack::storage
