/*
 * Stores records of ended transfers by id, with a burial queue and a count per peer to choose what
 * to evict. Every change of a count must replace that peer's entry in peer_order_, whose last
 * element is the peer with the most records.
 */
#include "file_transfer/tombstones.hpp"

namespace korvane_client_lib::file_transfer {

std::optional<std::pair<TransferId, Tombstone>> Tombstones::insert(const TransferId& id, Tombstone tombstone) {
  // Dropping an old record first frees its place, so burying an id again does not evict another
  // one for it.
  remove(id);
  std::optional<std::pair<TransferId, Tombstone>> evicted;
  if (count_of(tombstone.peer) >= TOMBSTONES_PER_PEER) {
    evicted = evict_oldest_of(tombstone.peer);
  } else if (by_id_.size() >= TOMBSTONES_TOTAL && !peer_order_.empty()) {
    // Copied, because the eviction erases the set element it comes from.
    const std::string heaviest = std::prev(peer_order_.end())->second;
    evicted = evict_oldest_of(heaviest);
  }
  // Looked up only after the eviction, which may erase this peer's entry.
  PeerTombstones& peer = by_peer_[tombstone.peer];
  peer_order_.erase({peer.count, tombstone.peer});
  ++peer.count;
  peer.queue.push_back(id);
  peer_order_.emplace(peer.count, tombstone.peer);
  by_id_.insert_or_assign(id, std::move(tombstone));
  return evicted;
}

std::optional<Tombstone> Tombstones::remove(const TransferId& id) {
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return std::nullopt;
  Tombstone removed = std::move(found->second);
  by_id_.erase(found);
  if (const auto peer = by_peer_.find(removed.peer); peer != by_peer_.end()) {
    peer_order_.erase({peer->second.count, removed.peer});
    if (peer->second.count <= 1) {
      by_peer_.erase(peer);
    } else {
      --peer->second.count;
      peer_order_.emplace(peer->second.count, removed.peer);
      // Only stale ids at the front are dropped; those further back wait until they reach it.
      auto& queue = peer->second.queue;
      while (!queue.empty() && !by_id_.contains(queue.front())) queue.pop_front();
    }
  }
  return removed;
}

std::optional<std::pair<TransferId, Tombstone>> Tombstones::evict_oldest_of(const std::string& peer) {
  for (;;) {
    const auto entry = by_peer_.find(peer);
    if (entry == by_peer_.end() || entry->second.queue.empty()) return std::nullopt;
    const TransferId oldest = entry->second.queue.front();
    const auto record = by_id_.find(oldest);
    // The id may since have been buried under another peer, whose record must stay.
    if (record != by_id_.end() && record->second.peer == peer) {
      auto removed = remove(oldest);
      return std::pair<TransferId, Tombstone>(oldest, std::move(*removed));
    }
    entry->second.queue.pop_front();  // stale
  }
}

// The pointer is valid until that record is removed, replaced or evicted.
Tombstone* Tombstones::find(const TransferId& id) {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &found->second;
}

std::size_t Tombstones::count_of(const std::string& peer) const {
  const auto found = by_peer_.find(peer);
  return found == by_peer_.end() ? 0 : found->second.count;
}

}  // namespace korvane_client_lib::file_transfer
