#include "veltra_proto/connection/unsent_admission/blocked_streams.hpp"

namespace veltra_proto::connection::unsent_admission {

void BlockedStreams::push(StreamId id, bool pacing_limited) {
  if (auto found = map_.find(id); found != map_.end()) {
    Links& links = found->second;
    if (links.linked) {
      if (links.pacing_limited != pacing_limited) {
        if (pacing_limited) {
          ++pacing_limited_entries_;
          ++pacing_limited_linked_;
        } else {
          --pacing_limited_entries_;
          --pacing_limited_linked_;
        }
        links.pacing_limited = pacing_limited;
      }
      return;
    }
    remove(id);
  }
  Links links{tail_, std::nullopt, true, pacing_limited};
  if (tail_) {
    map_.at(*tail_).next = id;
  } else {
    head_ = id;
  }
  tail_ = id;
  map_.emplace(id, links);
  if (pacing_limited) {
    ++pacing_limited_entries_;
    ++pacing_limited_linked_;
  }
}

void BlockedStreams::unlink(Links& links) {
  if (links.previous) {
    map_.at(*links.previous).next = links.next;
  } else {
    head_ = links.next;
  }
  if (links.next) {
    map_.at(*links.next).previous = links.previous;
  } else {
    tail_ = links.previous;
  }
  if (links.pacing_limited) --pacing_limited_linked_;
  links = Links{std::nullopt, std::nullopt, false, links.pacing_limited};
}

void BlockedStreams::remove(StreamId id) {
  auto found = map_.find(id);
  if (found == map_.end()) return;
  if (found->second.linked) unlink(found->second);
  if (found->second.pacing_limited) --pacing_limited_entries_;
  map_.erase(found);
}

std::optional<StreamId> BlockedStreams::handoff_front() {
  if (!head_) return std::nullopt;
  const StreamId id = *head_;
  unlink(map_.at(id));
  return id;
}

std::optional<StreamId> BlockedStreams::pop_back() {
  if (!tail_) return std::nullopt;
  const StreamId id = *tail_;
  remove(id);
  return id;
}

void BlockedStreams::clear() {
  map_.clear();
  head_.reset();
  tail_.reset();
  pacing_limited_entries_ = 0;
  pacing_limited_linked_ = 0;
}

bool BlockedStreams::linked(StreamId id) const {
  auto found = map_.find(id);
  return found != map_.end() && found->second.linked;
}

bool BlockedStreams::pacing_limited(StreamId id) const {
  auto found = map_.find(id);
  return found != map_.end() && found->second.pacing_limited;
}

}  // namespace veltra_proto::connection::unsent_admission
