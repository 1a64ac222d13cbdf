#pragma once
// A keyed queue in insertion order with at most 128 entries: lookup, insertion at the
// tail, removal anywhere and moving the head to the tail all take constant time, and
// freed slots are reused, so a queue that once held 128 entries never grows again.
// Inserting a key that is present replaces its value in place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane_client_lib::file_transfer {

template <class Key, class Value, class Hash = std::hash<Key>>
class IndexedQueue {
 public:
  static constexpr std::size_t CAPACITY = 128;

  Value* get_mut(const Key& key) {
    if (index_.empty()) return nullptr;
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &slots_[found->second]->value;
  }

  // The value comes back when the queue is full.
  std::expected<void, Value> try_insert(Key key, Value value) {
    if (Value* present = get_mut(key)) {
      *present = std::move(value);
      return {};
    }
    Slot slot = 0;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else if (slots_.size() < CAPACITY) {
      slot = static_cast<Slot>(slots_.size());
      slots_.emplace_back();
    } else {
      return std::unexpected(std::move(value));
    }
    slots_[slot].emplace(Queued{tail_, std::nullopt, std::move(value), key});
    if (tail_) {
      slots_[*tail_]->next = slot;
    } else {
      head_ = slot;
    }
    tail_ = slot;
    index_.emplace(std::move(key), slot);
    return {};
  }

  std::optional<Value> remove(const Key& key) {
    if (index_.empty()) return std::nullopt;
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    const Slot slot = found->second;
    index_.erase(found);
    return take(slot);
  }

  // The head entry, taken out of the queue.
  std::optional<std::pair<Key, Value>> pop_front() {
    if (!head_) return std::nullopt;
    const Slot slot = *head_;
    Key key = slots_[slot]->key;
    index_.erase(key);
    Value value = *take(slot);
    return std::pair<Key, Value>(std::move(key), std::move(value));
  }

  Value* front() { return head_ ? &slots_[*head_]->value : nullptr; }
  const Key* front_key() const { return head_ ? &slots_[*head_]->key : nullptr; }

  // The head entry becomes the tail.
  void rotate() {
    if (!head_ || head_ == tail_) return;
    const Slot slot = *head_;
    head_ = slots_[slot]->next;
    slots_[*head_]->prev.reset();
    slots_[slot]->prev = tail_;
    slots_[slot]->next.reset();
    slots_[*tail_]->next = slot;
    tail_ = slot;
  }

  void clear() {
    index_.clear();
    slots_.clear();
    free_.clear();
    head_.reset();
    tail_.reset();
  }

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // Slots ever made (for tests of slot reuse).
  std::size_t slot_count() const { return slots_.size(); }

 private:
  using Slot = std::uint32_t;
  struct Queued {
    std::optional<Slot> prev;
    std::optional<Slot> next;
    Value value;
    Key key;
  };

  std::optional<Value> take(Slot slot) {
    Queued& entry = *slots_[slot];
    if (entry.prev) {
      slots_[*entry.prev]->next = entry.next;
    } else {
      head_ = entry.next;
    }
    if (entry.next) {
      slots_[*entry.next]->prev = entry.prev;
    } else {
      tail_ = entry.prev;
    }
    std::optional<Value> value(std::move(entry.value));
    slots_[slot].reset();
    free_.push_back(slot);
    return value;
  }

  std::vector<std::optional<Queued>> slots_;
  std::vector<Slot> free_;
  std::unordered_map<Key, Slot, Hash> index_;
  std::optional<Slot> head_;
  std::optional<Slot> tail_;
};

}  // namespace korvane_client_lib::file_transfer
