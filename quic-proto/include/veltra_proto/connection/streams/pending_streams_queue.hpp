#pragma once
// Which stream sends next. Two lanes: a recovery lane for streams that must re-send bytes
// or a FIN sent once already, and a normal lane for streams with only new data. Larger
// priorities go first; at equal priority the recovery lane does, and within a lane the
// stream queued earliest. A stream is queued at most once.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "veltra_proto/seeded_hash.hpp"
#include "veltra_proto/stream_id.hpp"

namespace veltra_proto::connection::streams {

struct PendingEntry {
  // Larger was queued earlier: the counter counts down.
  std::uint64_t sequence = 0;
  StreamId id;
  std::int32_t priority = 0;
  bool recovery = false;
  friend bool operator==(const PendingEntry&, const PendingEntry&) = default;
};

class PendingStreamsQueue {
 public:
  // Queues id with a fresh sequence number (behind the streams of its priority).
  void push_fresh(StreamId id, std::int32_t priority, bool recovery);
  // Queues id again with the counter's current value (not a fresh one).
  void push_current(StreamId id, std::int32_t priority, bool recovery);
  // Holds entry to be served next (scheduling without fairness); false when a stream is
  // held already.
  bool hold_next(const PendingEntry& entry);
  // Moves id to the recovery lane, keeping its place in time and its stored priority when
  // it was queued.
  void promote_recovery(StreamId id, std::int32_t priority);
  std::optional<PendingEntry> remove(StreamId id);
  // The stream to serve now.
  std::optional<PendingEntry> pop();

  bool contains(StreamId id) const { return (next_ && next_->id == id) || find(id).has_value(); }
  bool empty() const { return !next_ && normal_.empty() && recovery_.empty(); }
  std::size_t size() const { return normal_.size() + recovery_.size() + (next_ ? 1 : 0); }
  std::optional<PendingEntry> held() const { return next_; }
  void clear();

 private:
  struct Position {
    std::size_t index;
    bool recovery;
  };
  // Up to this many queued streams are found by a scan of the lanes, beyond it through the
  // index; a removal that leaves half of it or fewer drops the index again. One stream or a
  // few, served packet after packet, are found without hashing their ids every time.
  static constexpr std::size_t SCANNED = 8;

  std::vector<PendingEntry>& lane(bool recovery) { return recovery ? recovery_ : normal_; }
  std::optional<Position> find(StreamId id) const;
  void build_index();
  void push(PendingEntry entry);
  void sift_up(std::vector<PendingEntry>& heap, std::size_t index);
  void sift_down(std::vector<PendingEntry>& heap, std::size_t index);
  void place(std::vector<PendingEntry>& heap, std::size_t index);
  PendingEntry take_top(bool recovery);

  std::vector<PendingEntry> normal_;
  std::vector<PendingEntry> recovery_;
  std::optional<PendingEntry> next_;
  using Index = std::unordered_map<StreamId, Position, SeededHash>;
  // A node of index_ taken out by the last removal, reused by the next insertion; a copy
  // of the queue starts without one.
  struct SpareNode {
    SpareNode() = default;
    SpareNode(const SpareNode&) {}
    SpareNode& operator=(const SpareNode&) {
      node = {};
      return *this;
    }
    SpareNode(SpareNode&&) = default;
    SpareNode& operator=(SpareNode&&) = default;
    ~SpareNode() = default;
    Index::node_type node;
  };
  // Every queued stream's place while indexed_; empty otherwise.
  Index index_;
  bool indexed_ = false;
  SpareNode spare_;
  std::uint64_t counter_ = UINT64_MAX;
};

}  // namespace veltra_proto::connection::streams
