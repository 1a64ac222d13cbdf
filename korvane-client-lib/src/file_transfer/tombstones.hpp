#pragma once
// What the engine remembers of ended transfers: the peer and the terminal frame it sent,
// so that a late or repeated frame from that peer gets the same answer instead of starting
// something new. At most 16 per peer and 64 in all; a full store evicts the oldest record
// of the inserting peer when that peer holds 16, otherwise of the peer holding the most
// (the greatest identity text among equals).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvane_client_lib/file_transfer/types.hpp"

namespace korvane_client_lib::file_transfer {

inline constexpr std::size_t TOMBSTONES_PER_PEER = 16;
inline constexpr std::size_t TOMBSTONES_TOTAL = 64;

struct Tombstone {
  std::string peer;
  std::optional<ReplyKind> terminal;  // the frame to send again
  std::uint8_t reason = NO_REASON;    // what it carries (on a Verdict, NO_REASON: committed)
  std::uint32_t repeats_left = 0;
  Duration repeat_interval{};
};

class Tombstones {
 public:
  // A new burial of an id replaces its record without counting as an eviction; what the
  // bounds evicted comes back.
  std::optional<std::pair<TransferId, Tombstone>> insert(const TransferId& id, Tombstone tombstone);
  std::optional<Tombstone> remove(const TransferId& id);
  std::optional<std::pair<TransferId, Tombstone>> evict_oldest_of(const std::string& peer);

  Tombstone* find(const TransferId& id);
  std::size_t size() const { return by_id_.size(); }
  std::size_t count_of(const std::string& peer) const;

 private:
  struct PeerTombstones {
    std::deque<TransferId> queue;  // burial order; may hold ids removed out of order
    std::size_t count = 0;
  };

  std::unordered_map<TransferId, Tombstone> by_id_;
  std::unordered_map<std::string, PeerTombstones> by_peer_;
  std::set<std::pair<std::size_t, std::string>> peer_order_;  // by count, then peer text
};

}  // namespace korvane_client_lib::file_transfer
