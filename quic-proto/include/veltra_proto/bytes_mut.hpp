#pragma once
// A writable run of bytes whose storage is shared with the other parts it was split from.
// A received datagram is split in place into its coalesced packets, each packet into its
// header (frozen into read-only Bytes) and its payload (decrypted in place), without copies.
// Parts never overlap, and a BytesMut is move-only, so only one owner writes any byte. A
// part keeps the bytes it was cut to (its capacity) when it is shortened, and may grow
// back into them.

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"

namespace veltra_proto {

class BytesMut {
 public:
  BytesMut() = default;
  BytesMut(BytesMut&& other) noexcept
      : storage_(std::move(other.storage_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BytesMut& operator=(BytesMut&& other) noexcept {
    storage_ = std::move(other.storage_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;

  // Takes the vector's storage without copying it.
  static BytesMut from_vector(std::vector<std::uint8_t>&& bytes) {
    auto storage = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    std::uint8_t* data = storage->data();
    const std::size_t size = storage->size();
    return BytesMut(std::move(storage), data, size);
  }
  // One allocation holds the copy and its share count.
  static BytesMut copy_from(platform::ByteView bytes) {
    std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
    std::uint8_t* data = storage.get();
    return BytesMut(std::move(storage), data, bytes.size());
  }

  // Bytes that `storage` keeps alive (a reused buffer, say), without copying them.
  static BytesMut share(std::shared_ptr<void> storage, platform::MutableByteView bytes) {
    return BytesMut(std::move(storage), bytes.data(), bytes.size());
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  platform::ByteView view() const { return {data_, size_}; }
  platform::MutableByteView mut_view() { return {data_, size_}; }
  std::uint8_t& operator[](std::size_t index) { return data_[index]; }
  std::uint8_t operator[](std::size_t index) const { return data_[index]; }

  // Returns the bytes [0, at) and keeps [at, size).
  BytesMut split_to(std::size_t at) {
    assert(at <= size_);
    BytesMut front(storage_, data_, at);
    data_ += at;
    size_ -= at;
    capacity_ -= at;
    return front;
  }
  // Returns the bytes [at, size) and keeps [0, at).
  BytesMut split_off(std::size_t at) {
    assert(at <= size_);
    BytesMut back(storage_, data_ + at, size_ - at);
    size_ = at;
    capacity_ = at;
    return back;
  }
  void truncate(std::size_t len) {
    if (len < size_) size_ = len;
  }
  // Sets the length within the capacity; bytes regained keep whatever they held.
  void resize(std::size_t len) {
    assert(len <= capacity_);
    size_ = len < capacity_ ? len : capacity_;
  }
  // Gives up writing: the bytes become a read-only share of the same storage.
  platform::Bytes freeze() && {
    platform::Bytes out = platform::Bytes::share(std::move(storage_), view());
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return out;
  }

 private:
  BytesMut(std::shared_ptr<void> storage, std::uint8_t* data, std::size_t size)
      : storage_(std::move(storage)), data_(data), size_(size), capacity_(size) {}

  std::shared_ptr<void> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A buffer of its own with the same bytes.
inline BytesMut deep_copy(const BytesMut& bytes) { return BytesMut::copy_from(bytes.view()); }

}  // namespace veltra_proto
