#pragma once
// The fixed-size index structures of the outbound queue: bucket lists linked by index, the
// heaviest-bucket heap, ordered bucket sets and the packet slot pool. Every one is sized at
// creation and never allocates afterwards.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace mesh_vpn::service::sender {

using Index = std::uint16_t;
inline constexpr Index NO_INDEX = 0xFFFF;

inline constexpr std::size_t SLOT_COUNT = 512;
inline constexpr std::size_t BUCKET_COUNT = 1024;
inline constexpr std::size_t CLASS_COUNT = 2;
inline constexpr std::size_t CLASS_BUCKETS = BUCKET_COUNT / CLASS_COUNT;
// Even buckets carry class 0, odd ones class 1.
inline constexpr unsigned class_of(Index bucket) { return bucket & 1u; }

inline constexpr std::uint8_t NO_LIST = 0xFF;

struct ListLink {
  Index prev = NO_INDEX;
  Index next = NO_INDEX;
  std::uint8_t list = NO_LIST;  // 0 new flows, 1 old flows
};

struct BucketList {
  Index head = NO_INDEX;
  Index tail = NO_INDEX;
  bool empty() const { return head == NO_INDEX; }
};

// One link per bucket, shared by every list of one structure.
class BucketLinks {
 public:
  bool linked(Index bucket) const { return links_[bucket].list != NO_LIST; }
  std::uint8_t list_of(Index bucket) const { return links_[bucket].list; }
  Index next(Index bucket) const { return links_[bucket].next; }

  void append(BucketList& list, Index bucket, std::uint8_t number) {
    ListLink& link = links_[bucket];
    link.prev = list.tail;
    link.next = NO_INDEX;
    link.list = number;
    if (list.tail == NO_INDEX) {
      list.head = bucket;
    } else {
      links_[list.tail].next = bucket;
    }
    list.tail = bucket;
  }

  void unlink(BucketList& list, Index bucket) {
    ListLink& link = links_[bucket];
    if (link.prev == NO_INDEX) {
      list.head = link.next;
    } else {
      links_[link.prev].next = link.next;
    }
    if (link.next == NO_INDEX) {
      list.tail = link.prev;
    } else {
      links_[link.next].prev = link.prev;
    }
    link = ListLink{};
  }

 private:
  std::array<ListLink, BUCKET_COUNT> links_{};
};

// The lists the batch senders serve: per class, new flows (0) and old flows (1).
class ActiveLists {
 public:
  bool contains(Index bucket) const { return links_.linked(bucket); }
  std::uint8_t list_of(Index bucket) const { return links_.list_of(bucket); }
  Index head(unsigned cls, std::uint8_t number) const { return lists_[cls][number].head; }
  Index next(Index bucket) const { return links_.next(bucket); }

  void remove(Index bucket) {
    if (!links_.linked(bucket)) return;
    links_.unlink(lists_[class_of(bucket)][links_.list_of(bucket)], bucket);
  }
  // Unlinks, then appends at the tail of `number`.
  void move_to(Index bucket, std::uint8_t number) {
    remove(bucket);
    links_.append(lists_[class_of(bucket)][number], bucket, number);
  }

 private:
  std::array<std::array<BucketList, 2>, CLASS_COUNT> lists_{};
  BucketLinks links_;
};

// A max-heap of the buckets that hold bytes: more bytes is heavier, then the higher index.
class Heaviest {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The heaviest bucket and its bytes; the heap must not be empty.
  Index top() const { return entries_[0].second; }
  std::uint64_t top_bytes() const { return entries_[0].first; }
  Index position(Index bucket) const { return positions_[bucket]; }
  std::pair<std::uint64_t, Index> entry(std::size_t at) const { return entries_[at]; }

  void set(Index bucket, std::uint64_t bytes) {
    const Index at = positions_[bucket];
    if (bytes == 0) {
      if (at == NO_INDEX) return;
      const auto last = static_cast<Index>(size_ - 1);
      swap(at, last);
      positions_[bucket] = NO_INDEX;
      --size_;
      if (at != last) repair(at);
      return;
    }
    if (at != NO_INDEX) {
      entries_[at].first = bytes;
      repair(at);
      return;
    }
    const auto end = static_cast<Index>(size_++);
    entries_[end] = {bytes, bucket};
    positions_[bucket] = end;
    repair(end);
  }

  void swap(Index a, Index b) {
    std::swap(entries_[a], entries_[b]);
    positions_[entries_[a].second] = a;
    positions_[entries_[b].second] = b;
  }

  void repair(Index at) {
    while (at > 0) {
      const auto parent = static_cast<Index>((at - 1) / 2);
      if (!heavier(at, parent)) break;
      swap(at, parent);
      at = parent;
    }
    for (;;) {
      const std::size_t left = 2 * std::size_t{at} + 1;
      const std::size_t right = left + 1;
      if (left >= size_) break;
      auto child = static_cast<Index>(left);
      if (right < size_ && heavier(static_cast<Index>(right), child)) child = static_cast<Index>(right);
      if (!heavier(child, at)) break;
      swap(at, child);
      at = child;
    }
  }

 private:
  bool heavier(Index a, Index b) const { return entries_[a] > entries_[b]; }

  std::array<std::pair<std::uint64_t, Index>, BUCKET_COUNT> entries_{};
  std::array<Index, BUCKET_COUNT> positions_ = filled();
  std::size_t size_ = 0;

  static std::array<Index, BUCKET_COUNT> filled() {
    std::array<Index, BUCKET_COUNT> all;
    all.fill(NO_INDEX);
    return all;
  }
};

// An ordered set of the buckets of one class, lowest index first.
class ClassBucketSet {
 public:
  static ClassBucketSet all(unsigned cls) {
    ClassBucketSet set;
    set.class_ = cls;
    set.words_.fill(~std::uint64_t{0});
    return set;
  }
  static ClassBucketSet none(unsigned cls) {
    ClassBucketSet set;
    set.class_ = cls;
    return set;
  }

  bool contains(Index bucket) const { return (words_[local(bucket) / 64] >> (local(bucket) % 64)) & 1u; }
  void insert(Index bucket) { words_[local(bucket) / 64] |= std::uint64_t{1} << (local(bucket) % 64); }
  void erase(Index bucket) { words_[local(bucket) / 64] &= ~(std::uint64_t{1} << (local(bucket) % 64)); }
  Index lowest() const {
    for (std::size_t word = 0; word < words_.size(); ++word) {
      if (words_[word] != 0) {
        const auto bit = static_cast<std::size_t>(std::countr_zero(words_[word]));
        return static_cast<Index>((word * 64 + bit) * CLASS_COUNT + class_);
      }
    }
    return NO_INDEX;
  }
  std::size_t size() const {
    std::size_t count = 0;
    for (const auto word : words_) count += static_cast<std::size_t>(std::popcount(word));
    return count;
  }

 private:
  static std::size_t local(Index bucket) { return bucket / CLASS_COUNT; }

  std::array<std::uint64_t, CLASS_BUCKETS / 64> words_{};
  unsigned class_ = 0;
};

// The free packet slots: a stack whose top is taken first.
class FreeSlots {
 public:
  FreeSlots() {
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) stack_[i] = static_cast<Index>(SLOT_COUNT - 1 - i);
    size_ = SLOT_COUNT;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Index pop() { return stack_[--size_]; }
  void push(Index slot) { stack_[size_++] = slot; }
  Index at(std::size_t position) const { return stack_[position]; }

 private:
  std::array<Index, SLOT_COUNT> stack_{};
  std::size_t size_ = 0;
};

}  // namespace mesh_vpn::service::sender
