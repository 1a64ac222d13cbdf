#pragma once
// The streams whose writers wait for connection credit, send window or (with pacing
// admission) pacing budget: a FIFO linked through a map, so that any stream leaves in
// constant time. The oldest writer is handed a wake-up first; it stays known (unlinked)
// until it writes or blocks again, so its pacing mark still counts meanwhile.

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "veltra_proto/seeded_hash.hpp"
#include "veltra_proto/stream_id.hpp"

namespace veltra_proto::connection::unsent_admission {

class BlockedStreams {
 public:
  // Appends id (or only updates its mark when it is still linked).
  void push(StreamId id, bool pacing_limited);
  void remove(StreamId id);
  // Unlinks the oldest writer, keeping its entry.
  std::optional<StreamId> handoff_front();
  // Removes the most recently blocked writer.
  std::optional<StreamId> pop_back();
  void clear();

  bool contains(StreamId id) const { return map_.contains(id); }
  bool linked(StreamId id) const;
  bool pacing_limited(StreamId id) const;
  bool empty() const { return !head_; }
  std::size_t entries() const { return map_.size(); }
  // Entries with the pacing mark: all of them, and those still waiting in the FIFO.
  std::size_t pacing_limited_entries() const { return pacing_limited_entries_; }
  std::size_t pacing_limited_linked() const { return pacing_limited_linked_; }

 private:
  struct Links {
    std::optional<StreamId> previous;
    std::optional<StreamId> next;
    bool linked = false;
    bool pacing_limited = false;
  };
  void unlink(Links& links);

  std::unordered_map<StreamId, Links, SeededHash> map_;
  std::optional<StreamId> head_;
  std::optional<StreamId> tail_;
  std::size_t pacing_limited_entries_ = 0;
  std::size_t pacing_limited_linked_ = 0;
};

}  // namespace veltra_proto::connection::unsent_admission
