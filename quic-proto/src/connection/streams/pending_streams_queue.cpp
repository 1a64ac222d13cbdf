#include "veltra_proto/connection/streams/pending_streams_queue.hpp"

#include <tuple>
#include <utility>

namespace veltra_proto::connection::streams {

namespace pending_queue_detail {

// Heap order, larger first.
bool below(const PendingEntry& a, const PendingEntry& b) {
  return std::tuple(a.priority, a.sequence, a.id, a.recovery) <
         std::tuple(b.priority, b.sequence, b.id, b.recovery);
}

}  // namespace pending_queue_detail

void PendingStreamsQueue::push_fresh(StreamId id, std::int32_t priority, bool recovery) {
  remove(id);
  --counter_;
  push({counter_, id, priority, recovery});
}

void PendingStreamsQueue::push_current(StreamId id, std::int32_t priority, bool recovery) {
  remove(id);
  push({counter_, id, priority, recovery});
}

bool PendingStreamsQueue::hold_next(const PendingEntry& entry) {
  if (next_) return false;
  remove(entry.id);
  next_ = entry;
  return true;
}

void PendingStreamsQueue::promote_recovery(StreamId id, std::int32_t priority) {
  if (auto queued = remove(id)) {
    queued->recovery = true;
    push(*queued);
    return;
  }
  --counter_;
  push({counter_, id, priority, true});
}

std::optional<PendingStreamsQueue::Position> PendingStreamsQueue::find(StreamId id) const {
  if (indexed_) {
    const auto found = index_.find(id);
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }
  for (std::size_t i = 0; i < normal_.size(); ++i) {
    if (normal_[i].id == id) return Position{i, false};
  }
  for (std::size_t i = 0; i < recovery_.size(); ++i) {
    if (recovery_[i].id == id) return Position{i, true};
  }
  return std::nullopt;
}

void PendingStreamsQueue::build_index() {
  index_.reserve(normal_.size() + recovery_.size());
  for (std::size_t i = 0; i < normal_.size(); ++i) index_.emplace(normal_[i].id, Position{i, false});
  for (std::size_t i = 0; i < recovery_.size(); ++i) index_.emplace(recovery_[i].id, Position{i, true});
  indexed_ = true;
}

void PendingStreamsQueue::push(PendingEntry entry) {
  auto& heap = lane(entry.recovery);
  heap.push_back(entry);
  const Position position{heap.size() - 1, entry.recovery};
  if (!indexed_) {
    if (normal_.size() + recovery_.size() > SCANNED) build_index();
  } else if (Index::node_type& node = spare_.node) {
    node.key() = entry.id;
    node.mapped() = position;
    index_.insert(std::move(node));
  } else {
    index_.emplace(entry.id, position);
  }
  sift_up(heap, heap.size() - 1);
}

std::optional<PendingEntry> PendingStreamsQueue::remove(StreamId id) {
  if (next_ && next_->id == id) return std::exchange(next_, std::nullopt);
  std::optional<Position> position;
  if (indexed_) {
    auto found = index_.find(id);
    if (found == index_.end()) return std::nullopt;
    position = found->second;
    // The node is kept for the next push: streams served packet after packet leave the
    // queue and join it again for every packet.
    spare_.node = index_.extract(found);
  } else {
    position = find(id);
    if (!position) return std::nullopt;
  }
  auto& heap = lane(position->recovery);
  const PendingEntry removed = heap[position->index];
  const std::size_t last = heap.size() - 1;
  if (position->index != last) {
    const StreamId moved = heap[last].id;
    heap[position->index] = heap[last];
    heap.pop_back();
    place(heap, position->index);
    sift_up(heap, position->index);
    sift_down(heap, find(moved)->index);
  } else {
    heap.pop_back();
  }
  if (indexed_ && normal_.size() + recovery_.size() <= SCANNED / 2) {
    index_.clear();
    indexed_ = false;
  }
  return removed;
}

std::optional<PendingEntry> PendingStreamsQueue::pop() {
  if (next_) {
    const PendingEntry& held = *next_;
    const bool recovery_first =
        !recovery_.empty() && (recovery_.front().priority > held.priority ||
                               (recovery_.front().priority == held.priority && !held.recovery));
    const bool normal_first = held.recovery && !normal_.empty() && normal_.front().priority > held.priority;
    if (!recovery_first && !normal_first) return std::exchange(next_, std::nullopt);
  }
  if (!recovery_.empty() && (normal_.empty() || normal_.front().priority <= recovery_.front().priority)) {
    return take_top(true);
  }
  if (!normal_.empty()) return take_top(false);
  return std::nullopt;
}

PendingEntry PendingStreamsQueue::take_top(bool recovery) {
  return *remove(lane(recovery).front().id);
}

void PendingStreamsQueue::clear() {
  normal_.clear();
  recovery_.clear();
  next_.reset();
  index_.clear();
  indexed_ = false;
}

void PendingStreamsQueue::place(std::vector<PendingEntry>& heap, std::size_t index) {
  if (indexed_) index_[heap[index].id] = {index, &heap == &recovery_};
}

void PendingStreamsQueue::sift_up(std::vector<PendingEntry>& heap, std::size_t index) {
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!pending_queue_detail::below(heap[parent], heap[index])) return;
    std::swap(heap[parent], heap[index]);
    place(heap, parent);
    place(heap, index);
    index = parent;
  }
}

void PendingStreamsQueue::sift_down(std::vector<PendingEntry>& heap, std::size_t index) {
  for (;;) {
    const std::size_t left = 2 * index + 1;
    const std::size_t right = left + 1;
    if (left >= heap.size()) return;
    // The larger child; the left one on a tie.
    std::size_t child = left;
    if (right < heap.size() && pending_queue_detail::below(heap[left], heap[right])) child = right;
    if (!pending_queue_detail::below(heap[index], heap[child])) return;
    std::swap(heap[index], heap[child]);
    place(heap, index);
    place(heap, child);
    index = child;
  }
}

}  // namespace veltra_proto::connection::streams
