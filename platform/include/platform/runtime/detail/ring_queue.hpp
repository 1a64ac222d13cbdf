#pragma once
// A first-in, first-out queue in one ring of slots, for the channels. A channel that
// carries a steady stream of items keeps reusing the same slots, where a std::deque
// allocates and frees a block each time the items cross a block boundary. The ring
// doubles when it is full and keeps its size while it is used: a channel that takes a
// burst of hundreds of items at a time (a receive batch of coalesced datagrams) must not
// free and allocate its storage again for every burst. A ring whose last IDLE_DRAINS
// runs, from one empty state to the next, all stayed within a quarter of it gives its
// storage back when it runs empty, so a rare burst does not pin its peak size for the
// channel's life.

#include <cstddef>
#include <memory>
#include <utility>

namespace platform::runtime::detail {

template <class T>
class RingQueue {
 public:
  static constexpr std::size_t FIRST_SLOTS = 4;
  static constexpr unsigned IDLE_DRAINS = 16;

  RingQueue() noexcept = default;
  RingQueue(RingQueue&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)),
        peak_(std::exchange(other.peak_, 0)),
        idle_drains_(std::exchange(other.idle_drains_, 0)) {}
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
      peak_ = std::exchange(other.peak_, 0);
      idle_drains_ = std::exchange(other.idle_drains_, 0);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { release(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // Slots held now (a power of two, or 0 before the first item).
  std::size_t capacity() const noexcept { return capacity_; }

  T& front() noexcept { return slots_[head_]; }

  void push_back(T&& value) {
    if (size_ == capacity_) grow();
    std::construct_at(slots_ + slot(size_), std::move(value));
    if (++size_ > peak_) peak_ = size_;
  }

  void pop_front() noexcept {
    std::destroy_at(slots_ + head_);
    head_ = slot(1);
    if (--size_ == 0) drained();
  }

 private:
  std::size_t slot(std::size_t index) const noexcept { return (head_ + index) & (capacity_ - 1); }

  void drained() noexcept {
    head_ = 0;
    const bool idle = capacity_ > FIRST_SLOTS && peak_ <= capacity_ / 4;
    peak_ = 0;
    idle_drains_ = idle ? idle_drains_ + 1 : 0;
    if (idle_drains_ == IDLE_DRAINS) release();
  }

  // Moves the items, in order, to the start of a ring twice the size. The old ring is
  // released only once every item is in the new one: a failed allocation, or a failed copy
  // of an item whose move might throw, leaves the queue as it was.
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? FIRST_SLOTS : capacity_ * 2;
    std::allocator<T> allocator;
    T* slots = allocator.allocate(capacity);
    std::size_t moved = 0;
    try {
      for (; moved < size_; ++moved) std::construct_at(slots + moved, std::move_if_noexcept(slots_[slot(moved)]));
    } catch (...) {
      std::destroy_n(slots, moved);
      allocator.deallocate(slots, capacity);
      throw;
    }
    const std::size_t size = size_;
    release();
    slots_ = slots;
    capacity_ = capacity;
    size_ = size;
  }

  void release() noexcept {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(slots_ + slot(i));
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = 0;
    head_ = 0;
    size_ = 0;
    peak_ = 0;
    idle_drains_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;  // a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t peak_ = 0;  // the most items held since the ring was last empty
  unsigned idle_drains_ = 0;
};

}  // namespace platform::runtime::detail
