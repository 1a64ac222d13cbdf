#pragma once
// A thread-safe cache with a maximum number of entries, a time to live (counted from the
// last write of an entry) and a time to idle (counted from its last read or write), both
// measured on an injectable Clock.
//
// When an insertion would exceed the capacity, expired entries are dropped first and then
// the least recently used ones. Expired entries are never returned; they are dropped when
// met, on insertion into a full cache, and by run_pending_maintenance().
//
// One mutex guards the cache; the clock is read under it, so use and write times are in
// list order. Removed values are destroyed after the mutex is released. Callbacks
// (get_or_insert_with's make, invalidate_if's predicate, for_each's visitor) run under it:
// they must be short and must not call into the same cache.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.hpp"

namespace platform {

struct BoundedCacheConfig {
  std::size_t max_capacity = 0;
  std::optional<Duration> time_to_live;  // since the entry was inserted or replaced
  std::optional<Duration> time_to_idle;  // since the entry was last read or written
};

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class BoundedCache {
 public:
  // The clock must outlive the cache.
  explicit BoundedCache(BoundedCacheConfig config, const Clock& clock = system_clock())
      : config_(config), clock_(&clock) {}
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // A copy of the live value; reading it makes the entry the most recently used and
  // restarts its idle time.
  std::optional<V> get(const K& key) {
    std::vector<Entry> dropped;
    std::unique_lock lock(mutex_);
    Entry* entry = find_live(key, clock_->now(), dropped);
    if (entry == nullptr) return std::nullopt;
    return entry->value;
  }

  // Whether a live entry exists; unlike get(), it does not count as a use.
  bool contains(const K& key) const {
    std::unique_lock lock(mutex_);
    auto it = index_.find(key);
    return it != index_.end() && !expired(*it->second, clock_->now());
  }

  // Inserts or replaces the value.
  void insert(K key, V value) {
    std::vector<Entry> dropped;
    std::unique_lock lock(mutex_);
    store(std::move(key), std::move(value), clock_->now(), dropped);
  }

  // The live value for key, inserting make() first when there is none.
  template <class Make>
  V get_or_insert_with(K key, Make&& make) {
    std::vector<Entry> dropped;
    std::unique_lock lock(mutex_);
    const Instant now = clock_->now();
    if (Entry* entry = find_live(key, now, dropped)) return entry->value;
    V value = std::invoke(std::forward<Make>(make));
    store(std::move(key), value, now, dropped);
    return value;
  }

  // Removes the entry; returns its value if it was live.
  std::optional<V> invalidate(const K& key) {
    std::unique_lock lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const bool live = !expired(*it->second, clock_->now());
    Entry entry = remove(it->second);
    lock.unlock();
    if (!live) return std::nullopt;
    return std::move(entry.value);
  }

  // Removes every entry for which pred(const K&, const V&) holds; returns how many.
  template <class Pred>
  std::size_t invalidate_if(Pred&& pred) {
    std::vector<Entry> dropped;
    std::unique_lock lock(mutex_);
    for (auto it = by_use_.begin(); it != by_use_.end();) {
      auto next = std::next(it);
      if (std::invoke(pred, std::as_const(it->key), std::as_const(it->value))) dropped.push_back(remove(it));
      it = next;
    }
    return dropped.size();
  }

  // Calls f(const K&, const V&) for every live entry; unlike get(), it counts as no use.
  template <class F>
  void for_each(F&& f) const {
    std::unique_lock lock(mutex_);
    const Instant now = clock_->now();
    for (const Entry& entry : by_use_) {
      if (!expired(entry, now)) std::invoke(f, std::as_const(entry.key), std::as_const(entry.value));
    }
  }

  void invalidate_all() {
    std::list<Entry> dropped;
    std::unique_lock lock(mutex_);
    index_.clear();
    by_write_.clear();
    dropped.swap(by_use_);
  }

  // Drops every expired entry now, releasing its value.
  void run_pending_maintenance() {
    std::vector<Entry> dropped;
    std::unique_lock lock(mutex_);
    drop_expired(clock_->now(), dropped);
  }

  // The number of entries held, which may include expired ones that no operation has
  // dropped yet (run_pending_maintenance() drops them).
  std::size_t size() const {
    std::unique_lock lock(mutex_);
    return index_.size();
  }

  std::size_t max_capacity() const { return config_.max_capacity; }

 private:
  struct Entry;
  using UseList = std::list<Entry>;         // most recently used first
  using UseIterator = typename UseList::iterator;
  using WriteList = std::list<UseIterator>;  // oldest write first

  struct Entry {
    K key;
    V value;
    Instant written;
    Instant used;
    typename WriteList::iterator write_position;
  };

  bool expired(const Entry& entry, Instant now) const {
    return (config_.time_to_live && now - entry.written >= *config_.time_to_live) ||
           (config_.time_to_idle && now - entry.used >= *config_.time_to_idle);
  }

  // The live entry for key, marked as used; an expired one is dropped on the way.
  Entry* find_live(const K& key, Instant now, std::vector<Entry>& dropped) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    UseIterator entry = it->second;
    if (expired(*entry, now)) {
      dropped.push_back(remove(entry));
      return nullptr;
    }
    entry->used = now;
    by_use_.splice(by_use_.begin(), by_use_, entry);
    return &*entry;
  }

  void store(K key, V value, Instant now, std::vector<Entry>& dropped) {
    if (auto it = index_.find(key); it != index_.end()) {
      UseIterator entry = it->second;
      entry->value = std::move(value);
      entry->written = now;
      entry->used = now;
      by_use_.splice(by_use_.begin(), by_use_, entry);
      by_write_.splice(by_write_.end(), by_write_, entry->write_position);
      return;
    }
    if (config_.max_capacity == 0) return;
    if (index_.size() >= config_.max_capacity) drop_expired(now, dropped);
    while (index_.size() >= config_.max_capacity) dropped.push_back(remove(std::prev(by_use_.end())));

    by_use_.push_front(Entry{key, std::move(value), now, now, {}});
    by_use_.front().write_position = by_write_.insert(by_write_.end(), by_use_.begin());
    index_.emplace(std::move(key), by_use_.begin());
  }

  // Use order is also idle order and write order is also age order, so the expired
  // entries of each kind sit at one end of their list.
  void drop_expired(Instant now, std::vector<Entry>& dropped) {
    if (config_.time_to_idle) {
      while (!by_use_.empty() && now - by_use_.back().used >= *config_.time_to_idle) {
        dropped.push_back(remove(std::prev(by_use_.end())));
      }
    }
    if (config_.time_to_live) {
      while (!by_write_.empty() && now - by_write_.front()->written >= *config_.time_to_live) {
        dropped.push_back(remove(by_write_.front()));
      }
    }
  }

  Entry remove(UseIterator entry) {
    index_.erase(entry->key);
    by_write_.erase(entry->write_position);
    Entry out = std::move(*entry);
    by_use_.erase(entry);
    return out;
  }

  BoundedCacheConfig config_;
  const Clock* clock_;
  mutable std::mutex mutex_;
  UseList by_use_;
  WriteList by_write_;
  std::unordered_map<K, UseIterator, Hash, KeyEqual> index_;
};

}  // namespace platform
