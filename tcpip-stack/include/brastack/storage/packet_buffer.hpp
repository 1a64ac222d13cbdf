#pragma once
// Whole datagrams with a header each, kept contiguous in a byte ring: a packet that does
// not fit before the end of the ring is preceded by a padding entry covering that end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "brastack/storage/ring_buffer.hpp"

namespace brastack::storage {

template <class H>
struct PacketMetadata {
  std::size_t size = 0;
  std::optional<H> header;  // none: padding
};

template <class H>
class PacketBuffer {
 public:
  PacketBuffer(std::size_t metadata_capacity, std::size_t payload_capacity)
      : metadata_(metadata_capacity), payload_(payload_capacity) {}

  bool is_empty() const noexcept { return metadata_.is_empty(); }
  bool is_full() const noexcept { return metadata_.is_full(); }
  std::size_t payload_capacity() const noexcept { return payload_.capacity(); }

  // Room for one packet of `size` bytes: its payload space, or nothing when full.
  std::optional<std::span<std::uint8_t>> enqueue(std::size_t size, H header) {
    if (payload_.capacity() < size || metadata_.is_full()) return std::nullopt;
    if (payload_.is_empty()) payload_.clear();
    if (payload_.window() < size) return std::nullopt;
    const std::size_t contiguous = payload_.contiguous_free().size();
    if (contiguous < size) {
      if (payload_.window() - contiguous < size) return std::nullopt;
      *metadata_.enqueue_one() = PacketMetadata<H>{contiguous, std::nullopt};
      payload_.enqueue_unallocated(contiguous);
    }
    PacketMetadata<H>* entry = metadata_.enqueue_one();
    if (entry == nullptr) return std::nullopt;  // the padding took the last entry; it stays
    *entry = PacketMetadata<H>{size, std::move(header)};
    std::span<std::uint8_t> space = payload_.contiguous_free().first(size);
    payload_.enqueue_unallocated(size);
    return space;
  }

  // Drops a padding entry at the front, if there is one.
  void dequeue_padding() noexcept {
    PacketMetadata<H>* front = metadata_.peek_one();
    if (front == nullptr || front->header) return;
    payload_.dequeue_allocated(front->size);
    metadata_.dequeue_one();
  }

  // Offers the oldest packet to `f(header, payload)`, which returns a std::expected-like
  // value; the packet is removed only when f succeeds. Empty: nullopt.
  template <class F>
  auto dequeue_with(F&& f)
      -> std::optional<decltype(f(std::declval<H&>(), std::span<const std::uint8_t>{}))> {
    dequeue_padding();
    PacketMetadata<H>* front = metadata_.peek_one();
    if (front == nullptr) return std::nullopt;
    std::span<const std::uint8_t> payload = payload_.get_allocated(0, front->size);
    auto result = f(*front->header, payload);
    if (result) {
      payload_.dequeue_allocated(front->size);
      metadata_.dequeue_one();
    }
    return result;
  }

  // The oldest packet without removing it.
  std::optional<std::pair<const H*, std::span<const std::uint8_t>>> peek() {
    dequeue_padding();
    PacketMetadata<H>* front = metadata_.peek_one();
    if (front == nullptr) return std::nullopt;
    return std::pair{&*front->header, payload_.get_allocated(0, front->size)};
  }

  // Removes the oldest packet.
  void dequeue() noexcept {
    dequeue_padding();
    PacketMetadata<H>* front = metadata_.peek_one();
    if (front == nullptr) return;
    payload_.dequeue_allocated(front->size);
    metadata_.dequeue_one();
  }

  // For tests of the padding rule.
  const RingBuffer<std::uint8_t>& payload_ring() const noexcept { return payload_; }

 private:
  RingBuffer<PacketMetadata<H>> metadata_;
  RingBuffer<std::uint8_t> payload_;
};

}  // namespace brastack::storage
