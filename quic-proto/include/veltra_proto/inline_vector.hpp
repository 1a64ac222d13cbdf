#pragma once
// A list of trivially copyable values that holds its first N in place and moves to the heap
// only beyond them: a sent packet's STREAM frames are nearly always one or two, and one
// allocation per packet sent (freed when it is acknowledged) showed in a bulk sender's CPU.

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltra_proto {

template <class T, std::size_t N>
  requires std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> && (N > 0)
class InlineVector {
 public:
  InlineVector() = default;
  InlineVector(const InlineVector&) = default;
  InlineVector& operator=(const InlineVector&) = default;
  InlineVector(InlineVector&& other) noexcept
      : inline_(other.inline_), inline_size_(other.inline_size_), heap_(std::move(other.heap_)) {
    other.clear();
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      inline_ = other.inline_;
      inline_size_ = other.inline_size_;
      heap_ = std::move(other.heap_);
      other.clear();
    }
    return *this;
  }
  ~InlineVector() = default;

  void push_back(const T& value) {
    if (heap_.empty()) {
      if (inline_size_ < N) {
        inline_[inline_size_++] = value;
        return;
      }
      // From here on every value lives on the heap, the first N included.
      heap_.reserve(2 * N);
      heap_.assign(inline_.begin(), inline_.end());
    }
    heap_.push_back(value);
  }

  void clear() {
    inline_size_ = 0;
    heap_.clear();
  }

  std::size_t size() const { return heap_.empty() ? inline_size_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  // True while no heap storage is held.
  bool is_inline() const { return heap_.capacity() == 0; }

  T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }

 private:
  std::array<T, N> inline_{};
  std::size_t inline_size_ = 0;
  // Non-empty once the list outgrew N.
  std::vector<T> heap_;
};

}  // namespace veltra_proto
