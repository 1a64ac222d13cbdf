#include "veltra_proto/cid_queue/cid_queue.hpp"

#include <algorithm>
#include <cassert>

namespace veltra_proto {

namespace cid_queue_detail {

// Retired sequence numbers above the floor form a range per gap of identifiers that have
// not arrived; a peer that skips numbers could make that list grow, so beyond this many
// ranges the lowest one joins the floor (a late identifier below it is then ignored).
constexpr std::size_t MAX_RETIRED_RANGES = 16;

}  // namespace cid_queue_detail

std::string_view debug_name(InsertError error) {
  switch (error) {
    case InsertError::Retired: return "Retired";
    case InsertError::ExceedsLimit: return "ExceedsLimit";
  }
  return "ExceedsLimit";
}

CidQueue::CidQueue(const ConnectionId& initial) { held_[0] = Slot{0, initial, std::nullopt}; }

std::optional<std::size_t> CidQueue::find_held(std::uint64_t sequence) const {
  for (std::size_t i = 0; i < LEN; ++i) {
    if (held_[i] && held_[i]->sequence == sequence) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> CidQueue::lowest_held(std::optional<std::size_t> except) const {
  std::optional<std::size_t> lowest;
  for (std::size_t i = 0; i < LEN; ++i) {
    if (i == except || !held_[i]) continue;
    if (!lowest || held_[i]->sequence < held_[*lowest]->sequence) lowest = i;
  }
  return lowest;
}

std::uint64_t CidQueue::unretired_between(std::uint64_t from, std::uint64_t to) const {
  if (to < from) return 0;
  std::uint64_t count = to - from + 1;
  for (const Range& range : retired_) {
    const std::uint64_t start = std::max(range.start, from);
    const std::uint64_t end = std::min(range.end, to + 1);
    if (start < end) count -= end - start;
  }
  return count;
}

void CidQueue::mark_retired(std::uint64_t sequence) {
  retired_.insert_one(sequence);
  // Keep floor_ at the lowest sequence number not yet retired.
  while (!retired_.empty() && (retired_[0].start <= floor_ || retired_.size() > cid_queue_detail::MAX_RETIRED_RANGES)) {
    const Range lowest = retired_[0];
    floor_ = std::max(floor_, lowest.end);
    retired_.remove(lowest);
  }
}

bool CidQueue::apply_retire_prior_to(std::uint64_t retire_prior_to, std::vector<std::uint64_t>& retired) {
  bool active_retired = false;
  for (std::size_t i = 0; i < LEN; ++i) {
    if (!held_[i] || held_[i]->sequence >= retire_prior_to) continue;
    retired.push_back(held_[i]->sequence);
    mark_retired(held_[i]->sequence);
    held_[i].reset();
    active_retired |= i == active_;
  }
  // Identifiers below it that have not arrived are retired ahead of their frames, so the
  // peer can forget them; a few at a time, the rest when their frames come.
  std::size_t ahead = 0;
  for (std::uint64_t sequence = floor_; sequence < retire_prior_to && ahead < LEN;) {
    const auto in_range = std::find_if(retired_.begin(), retired_.end(),
                                       [&](const Range& range) { return range.contains(sequence); });
    if (in_range != retired_.end()) {
      sequence = in_range->end;
      continue;
    }
    retired.push_back(sequence);
    mark_retired(sequence);
    ++ahead;
    ++sequence;
  }
  retire_prior_to_ = retire_prior_to;
  return active_retired;
}

std::expected<CidQueue::Inserted, InsertError> CidQueue::insert(const frame::NewConnectionId& frame) {
  // The frame codec refuses a sequence below Retire Prior To.
  assert(frame.sequence >= frame.retire_prior_to);
  const std::uint64_t sequence = frame.sequence;
  if (is_retired(sequence) || find_held(sequence)) return std::unexpected(InsertError::Retired);

  const std::uint64_t retire_prior_to = std::max(retire_prior_to_, frame.retire_prior_to);
  const std::uint64_t highest = std::max(highest_seen_, sequence);
  // Every sequence number up to the highest was issued; those not retired count against
  // our limit, this frame's retirements applied (RFC 9000 §5.1.1).
  if (sequence >= retire_prior_to && unretired_between(std::max(floor_, retire_prior_to), highest) > LEN) {
    return std::unexpected(InsertError::ExceedsLimit);
  }
  highest_seen_ = highest;

  Inserted out;
  const bool active_retired =
      frame.retire_prior_to > retire_prior_to_ && apply_retire_prior_to(frame.retire_prior_to, out.retired);
  if (sequence < retire_prior_to_) {
    // Its retirement was asked for before it arrived.
    out.retired.push_back(sequence);
    mark_retired(sequence);
    return out;
  }

  const auto free = std::find_if(held_.begin(), held_.end(), [](const auto& slot) { return !slot.has_value(); });
  assert(free != held_.end() && "the limit check leaves room");
  *free = Slot{sequence, frame.id, ResetToken(frame.reset_token)};
  if (active_retired) {
    // The frame's own identifier is held, so there is always a successor.
    active_ = *lowest_held(std::nullopt);
    out.new_active_token = held_[active_]->reset_token;
    assert(out.new_active_token.has_value());
  }
  std::sort(out.retired.begin(), out.retired.end());
  return out;
}

std::optional<std::pair<ResetToken, Range>> CidQueue::next() {
  const auto successor = lowest_held(active_);
  if (!successor) return std::nullopt;
  const std::uint64_t retired = active_seq();
  held_[active_].reset();
  mark_retired(retired);
  active_ = *successor;
  const auto& token = held_[active_]->reset_token;
  assert(token.has_value());
  return std::pair{*token, Range{retired, retired + 1}};
}

void CidQueue::replace_initial(const ConnectionId& id) {
  held_[active_]->id = id;
  held_[active_]->reset_token.reset();
}

}  // namespace veltra_proto
