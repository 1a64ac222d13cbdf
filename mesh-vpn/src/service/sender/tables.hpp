#pragma once
// Exact-match lookup tables of fixed capacity for the outbound queue: flows and targets are
// found by value through an open-addressing index with a keyed hash, so nothing is
// allocated after creation and no key a device chooses can pile entries onto one probe run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home/ids.hpp"
#include "packet/queue_flow.hpp"
#include "platform/seeded_hash.hpp"
#include "service/sender/queue_index.hpp"

namespace mesh_vpn::service::sender {

// The identity of the paired device a packet goes to.
using Target = std::shared_ptr<const std::string>;

inline bool same_target(const Target& a, const Target& b) { return a == b || (a && b && *a == *b); }

// Linear probing over 2^N positions holding small indices; the caller keeps the keys and
// their hashes and says which stored index matches.
template <std::size_t Positions>
class ProbeIndex {
  static_assert((Positions & (Positions - 1)) == 0);

 public:
  ProbeIndex() { positions_.fill(NO_INDEX); }

  template <class Matches>
  Index find(std::uint64_t hash, Matches&& matches) const {
    for (std::size_t at = home(hash);; at = (at + 1) & MASK) {
      const Index value = positions_[at];
      if (value == NO_INDEX) return NO_INDEX;
      if (matches(value)) return value;
    }
  }

  void insert(std::uint64_t hash, Index value) {
    std::size_t at = home(hash);
    while (positions_[at] != NO_INDEX) at = (at + 1) & MASK;
    positions_[at] = value;
  }

  // Removes `value` and shifts the rest of its run back, so no tombstones build up.
  template <class HashOf>
  void erase(std::uint64_t hash, Index value, HashOf&& hash_of) {
    std::size_t hole = home(hash);
    while (positions_[hole] != value) hole = (hole + 1) & MASK;
    positions_[hole] = NO_INDEX;
    for (std::size_t at = (hole + 1) & MASK; positions_[at] != NO_INDEX; at = (at + 1) & MASK) {
      const std::size_t wanted = home(hash_of(positions_[at]));
      // The entry may move back into the hole unless its home lies cyclically in (hole, at].
      const bool stays = hole <= at ? (hole < wanted && wanted <= at) : (hole < wanted || wanted <= at);
      if (stays) continue;
      positions_[hole] = positions_[at];
      positions_[at] = NO_INDEX;
      hole = at;
    }
  }

 private:
  static constexpr std::size_t MASK = Positions - 1;
  static std::size_t home(std::uint64_t hash) { return static_cast<std::size_t>(hash) & MASK; }

  std::array<Index, Positions> positions_;
};

// A packet's flow: its target, the Home session of its authorization (or none), its
// addresses, protocol and ports, and its class. Compared by value.
struct FlowKey {
  Target target;
  std::optional<::mesh_vpn::home::HomeSessionId> session = std::nullopt;
  packet::queue_flow::QueueFlow flow;
  bool dns = false;

  friend bool operator==(const FlowKey& a, const FlowKey& b) {
    return a.dns == b.dns && a.session == b.session && a.flow == b.flow && same_target(a.target, b.target);
  }
};

class FlowKeyHash {
 public:
  std::uint64_t operator()(const FlowKey& key) const;

 private:
  platform::SeededHash hash_;
};

// One target's lists in the queue: per class, new (0) and old (1) flows, plus whether it
// has an unretired batch of the class (busy) and had buckets set aside for it (waiting).
struct TargetEntry {
  Target text;
  std::uint64_t hash = 0;
  std::array<std::array<BucketList, 2>, CLASS_COUNT> lists{};
  std::array<bool, CLASS_COUNT> busy{};
  std::array<bool, CLASS_COUNT> waiting{};

  bool lists_empty() const {
    for (const auto& per_class : lists) {
      for (const auto& list : per_class) {
        if (!list.empty()) return false;
      }
    }
    return true;
  }
  bool flagged() const { return busy[0] || busy[1] || waiting[0] || waiting[1]; }
};

// The targets of the active buckets and of the unretired batches. An entry lives while it
// lists a bucket or is busy; there are at most as many as buckets plus batches.
class TargetTable {
 public:
  static constexpr std::size_t MAX_BATCHES_PER_CLASS = 16;
  static constexpr std::size_t CAPACITY = BUCKET_COUNT + CLASS_COUNT * MAX_BATCHES_PER_CLASS;

  TargetTable();

  TargetEntry& operator[](Index entry) { return entries_[entry]; }
  const TargetEntry& operator[](Index entry) const { return entries_[entry]; }
  Index find(const Target& target) const;
  Index find_or_insert(const Target& target);
  // Frees the entry once it lists nothing and carries no flag.
  void release_if_unused(Index entry);
  std::size_t size() const { return CAPACITY - free_size_; }
  bool in_use(Index entry) const { return entries_[entry].text != nullptr; }

 private:
  std::vector<TargetEntry> entries_;
  ProbeIndex<2048> index_;
  std::array<Index, CAPACITY> free_{};
  std::size_t free_size_ = 0;
  platform::SeededHash hash_;
};

}  // namespace mesh_vpn::service::sender
