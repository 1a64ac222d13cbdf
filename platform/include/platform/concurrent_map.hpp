#pragma once
// A hash map split into shards, each behind its own reader-writer lock, for the registries
// and tables that many tasks read and update at once (connections by peer, racing accepts,
// duplicate ledgers).
//
// Every operation locks exactly one shard at a time; whole-map operations (for_each,
// retain, snapshot, size, clear) visit the shards one after another, so they see each
// shard at one instant but not the whole map at one instant.
//
// Callbacks handed to the map run while their shard is locked. They must be short, must
// not block or suspend, and must not call into the same map: the locks are not
// re-entrant, and a nested call on the same shard deadlocks. Values removed by erase,
// erase_if, insert_or_assign, retain and clear are destroyed or returned after the lock is
// released, so a value's destructor may use the map.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ConcurrentMap {
  template <class F, class... Args>
  using Found = std::conditional_t<std::is_void_v<std::invoke_result_t<F, Args...>>, bool,
                                   std::optional<std::remove_cvref_t<std::invoke_result_t<F, Args...>>>>;

 public:
  static constexpr std::size_t DEFAULT_SHARD_COUNT = 64;

  // The shard count is rounded up to a power of two.
  explicit ConcurrentMap(std::size_t shard_count = DEFAULT_SHARD_COUNT) {
    std::size_t count = 1;
    while (count < shard_count && count < (std::size_t{1} << 16)) count <<= 1;
    shards_ = std::make_unique<Shard[]>(count);
    mask_ = count - 1;
  }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  std::size_t shard_count() const { return mask_ + 1; }

  // Inserts when the key is absent; true when inserted.
  bool insert(K key, V value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.map.try_emplace(std::move(key), std::move(value)).second;
  }

  // Inserts or replaces; returns the value replaced, if any.
  std::optional<V> insert_or_assign(K key, V value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> previous(std::move(it->second));
    it->second = std::move(value);  // NOLINT(bugprone-use-after-move): not moved when not inserted
    lock.unlock();
    return previous;
  }

  // The value for key, inserting make() first when the key is absent; the flag tells
  // whether this call inserted it. Of callers racing on one key, exactly one runs make().
  template <class Make>
  std::pair<V, bool> get_or_insert_with(K key, Make&& make) {
    Shard& shard = shard_for(key);
    {
      std::shared_lock lock(shard.mutex);
      if (auto it = shard.map.find(key); it != shard.map.end()) return {it->second, false};
    }
    std::unique_lock lock(shard.mutex);
    if (auto it = shard.map.find(key); it != shard.map.end()) return {it->second, false};
    auto it = shard.map.emplace(std::move(key), std::invoke(std::forward<Make>(make))).first;
    return {it->second, true};
  }

  // Lookups by a key of another type (a std::string_view for std::string keys) when Hash
  // and KeyEqual are transparent; they build no key.
  template <class Q>
  static constexpr bool transparent_for =
      requires {
        typename Hash::is_transparent;
        typename KeyEqual::is_transparent;
      } && !std::is_convertible_v<const Q&, const K&>;

  // A copy of the value.
  std::optional<V> get(const K& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.contains(key);
  }

  template <class Q>
    requires transparent_for<Q>
  std::optional<V> get(const Q& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  template <class Q>
    requires transparent_for<Q>
  bool contains(const Q& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.find(key) != shard.map.end();
  }

  // Runs f(V&) on the value under the shard's exclusive lock. Returns f's result (or true
  // for a void f) when the key is present, nothing (or false) when it is absent.
  template <class F>
  Found<F, V&> with(const K& key, F&& f) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    return call_if_found<F, V&>(it != shard.map.end() ? &it->second : nullptr, std::forward<F>(f));
  }

  // Runs f(const V&) under the shard's shared lock; results as for with().
  template <class F>
  Found<F, const V&> inspect(const K& key, F&& f) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    return call_if_found<F, const V&>(it != shard.map.end() ? &it->second : nullptr, std::forward<F>(f));
  }

  template <class Q, class F>
    requires transparent_for<Q>
  Found<F, V&> with(const Q& key, F&& f) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    return call_if_found<F, V&>(it != shard.map.end() ? &it->second : nullptr, std::forward<F>(f));
  }

  template <class Q, class F>
    requires transparent_for<Q>
  Found<F, const V&> inspect(const Q& key, F&& f) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    return call_if_found<F, const V&>(it != shard.map.end() ? &it->second : nullptr, std::forward<F>(f));
  }

  // Atomic read-modify-write of one entry: f(std::optional<V>&) sees the current value (or
  // nothing) and may change it, set it, or reset it to remove the entry. Returns f's result.
  // (GCC 12 wrongly sees the moved-out value as possibly uninitialized in some builds.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  template <class F>
  decltype(auto) compute(const K& key, F&& f) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    std::optional<V> entry;
    if (it != shard.map.end()) entry.emplace(std::move(it->second));
    // Stores the outcome even if f throws, so the map never keeps a moved-from value.
    struct StoreBack {
      std::unordered_map<K, V, Hash, KeyEqual>& map;
      typename std::unordered_map<K, V, Hash, KeyEqual>::iterator it;
      const K& key;
      std::optional<V>& entry;
      ~StoreBack() {
        if (it != map.end()) {
          if (entry) {
            it->second = std::move(*entry);
          } else {
            map.erase(it);
          }
        } else if (entry) {
          map.emplace(key, std::move(*entry));
        }
      }
    } store_back{shard.map, it, key, entry};
    return std::invoke(std::forward<F>(f), entry);
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // Runs update(V&) when the key is present and pred(const V&) holds; true when it ran.
  template <class Pred, class Update>
  bool update_if(const K& key, Pred&& pred, Update&& update) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !std::invoke(std::forward<Pred>(pred), std::as_const(it->second))) return false;
    std::invoke(std::forward<Update>(update), it->second);
    return true;
  }

  // Removes the entry; returns its value.
  std::optional<V> erase(const K& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto node = shard.map.extract(key);
    lock.unlock();
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  template <class Q>
    requires transparent_for<Q>
  std::optional<V> erase(const Q& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    auto node = shard.map.extract(it);
    lock.unlock();
    return std::move(node.mapped());
  }

  // Removes the entry only when pred(const V&) holds (for instance, only while it is still
  // the caller's own connection); returns the value removed.
  template <class Pred>
  std::optional<V> erase_if(const K& key, Pred&& pred) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !std::invoke(std::forward<Pred>(pred), std::as_const(it->second))) {
      return std::nullopt;
    }
    auto node = shard.map.extract(it);
    lock.unlock();
    return std::move(node.mapped());
  }

  // Keeps the entries for which keep(const K&, V&) holds and removes the others; returns
  // how many were removed.
  template <class Keep>
  std::size_t retain(Keep&& keep) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i <= mask_; ++i) {
      std::vector<typename Map::node_type> dropped;
      {
        std::unique_lock lock(shards_[i].mutex);
        auto& map = shards_[i].map;
        for (auto it = map.begin(); it != map.end();) {
          if (std::invoke(keep, std::as_const(it->first), it->second)) {
            ++it;
          } else {
            auto next = std::next(it);
            dropped.push_back(map.extract(it));
            it = next;
          }
        }
      }
      removed += dropped.size();
    }
    return removed;
  }

  // Calls f(const K&, const V&) for every entry, one shard at a time under its shared lock.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i <= mask_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      for (const auto& [key, value] : shards_[i].map) std::invoke(f, key, value);
    }
  }

  // Copies of every entry.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (std::size_t i = 0; i <= mask_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      out.insert(out.end(), shards_[i].map.begin(), shards_[i].map.end());
    }
    return out;
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i <= mask_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      total += shards_[i].map.size();
    }
    return total;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (std::size_t i = 0; i <= mask_; ++i) {
      Map dropped;
      std::unique_lock lock(shards_[i].mutex);
      dropped.swap(shards_[i].map);
      lock.unlock();
    }
  }

 private:
  using Map = std::unordered_map<K, V, Hash, KeyEqual>;

  // Cache-line aligned so that neighbouring shards' locks do not share a line.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  template <class F, class Arg, class Value>
  static Found<F, Arg> call_if_found(Value* value, F&& f) {
    using R = std::invoke_result_t<F, Arg>;
    if constexpr (std::is_void_v<R>) {
      if (value == nullptr) return false;
      std::invoke(std::forward<F>(f), *value);
      return true;
    } else {
      if (value == nullptr) return std::nullopt;
      return std::invoke(std::forward<F>(f), *value);
    }
  }

  template <class Q>
  std::size_t shard_index(const Q& key) const {
    // The map's own buckets use the low bits of the hash; shards take mixed high bits, so
    // that an identity hash (integers) still spreads over both.
    const std::uint64_t mixed = static_cast<std::uint64_t>(hash_(key)) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(mixed >> 40) & mask_;
  }
  template <class Q>
  Shard& shard_for(const Q& key) {
    return shards_[shard_index(key)];
  }
  template <class Q>
  const Shard& shard_for(const Q& key) const {
    return shards_[shard_index(key)];
  }

  std::unique_ptr<Shard[]> shards_;
  std::size_t mask_ = 0;
  [[no_unique_address]] Hash hash_;
};

}  // namespace platform
