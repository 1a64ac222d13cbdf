#pragma once
// Timers of the engine task as one queue: each key is scheduled at most once, found by key
// in constant time, and the earliest comes out first (equal instants in the order they
// were scheduled). The task arms a single timer at the earliest instant.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "korvane_client_lib/file_transfer/types.hpp"

namespace korvane_client_lib::file_transfer {

enum class DeadlineKind : std::uint8_t {
  Retransmit = 0,  // the transfer's retransmission step
  AckDelay = 1,    // the receiver's deferred acknowledgement
  Timeout = 2,     // a bounded wait of the transfer ran out
  Closing = 3,     // repeat an ended transfer's closing frame
  Tombstone = 4,   // forget an ended transfer
  Publish = 5,     // publish the progress of every transfer that moved (one for the engine)
};

struct Deadline {
  DeadlineKind kind = DeadlineKind::Publish;
  TransferId id;  // zero for Publish
  friend bool operator==(const Deadline&, const Deadline&) = default;
};

struct DeadlineHash {
  std::size_t operator()(const Deadline& deadline) const noexcept {
    return std::hash<TransferId>{}(deadline.id) * 8 + static_cast<std::size_t>(deadline.kind);
  }
};

template <class Key, class Hash = std::hash<Key>>
class DeadlineQueue {
 public:
  // Replaces the key's earlier instant.
  void schedule(const Key& key, Instant at) {
    const std::uint64_t sequence = ++last_sequence_;
    auto [entry, inserted] = by_key_.try_emplace(key, Entry{at, sequence});
    if (!inserted) {
      by_time_.erase(entry->second);
      entry->second = Entry{at, sequence};
    }
    by_time_.emplace(Entry{at, sequence}, key);
  }
  // Keeps an instant already scheduled for the key.
  void schedule_if_idle(const Key& key, Instant at) {
    if (!by_key_.contains(key)) schedule(key, at);
  }
  void cancel(const Key& key) {
    const auto entry = by_key_.find(key);
    if (entry == by_key_.end()) return;
    by_time_.erase(entry->second);
    by_key_.erase(entry);
  }
  // The earliest key due at or before `now`, removed; one per call.
  std::optional<Key> pop_due(Instant now) {
    if (by_time_.empty() || by_time_.begin()->first.first > now) return std::nullopt;
    Key key = by_time_.begin()->second;
    by_time_.erase(by_time_.begin());
    by_key_.erase(key);
    return key;
  }

  std::optional<Instant> earliest() const {
    if (by_time_.empty()) return std::nullopt;
    return by_time_.begin()->first.first;
  }
  std::optional<Instant> scheduled(const Key& key) const {
    const auto entry = by_key_.find(key);
    if (entry == by_key_.end()) return std::nullopt;
    return entry->second.first;
  }
  bool contains(const Key& key) const { return by_key_.contains(key); }
  std::size_t size() const { return by_key_.size(); }

 private:
  using Entry = std::pair<Instant, std::uint64_t>;  // instant, sequence number
  std::unordered_map<Key, Entry, Hash> by_key_;
  std::map<Entry, Key> by_time_;
  std::uint64_t last_sequence_ = 0;
};

}  // namespace korvane_client_lib::file_transfer
