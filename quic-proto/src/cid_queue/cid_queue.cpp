#include "veltra_proto/cid_queue/cid_queue.hpp"

#include <algorithm>
#include <cassert>

namespace veltra_proto {

std::string_view debug_name(InsertError error) {
  switch (error) {
    case InsertError::Retired: return "Retired";
    case InsertError::ExceedsLimit: return "ExceedsLimit";
  }
  return "ExceedsLimit";
}

CidQueue::CidQueue(const ConnectionId& initial) { buffer_[0] = Slot{initial, std::nullopt}; }

std::optional<std::size_t> CidQueue::first_held(std::size_t from) const {
  for (std::size_t distance = from; distance < LEN; ++distance) {
    if (buffer_[slot(distance)]) return distance;
  }
  return std::nullopt;
}

std::expected<std::optional<std::pair<Range, ResetToken>>, InsertError> CidQueue::insert(
    const frame::NewConnectionId& frame) {
  // The frame codec refuses a sequence below Retire Prior To.
  assert(frame.sequence >= frame.retire_prior_to);
  if (frame.sequence < offset_) return std::unexpected(InsertError::Retired);
  const std::uint64_t retired = frame.retire_prior_to > offset_ ? frame.retire_prior_to - offset_ : 0;
  if (frame.sequence - offset_ >= LEN + retired) return std::unexpected(InsertError::ExceedsLimit);

  for (std::uint64_t distance = 0; distance < std::min<std::uint64_t>(retired, LEN); ++distance) {
    buffer_[slot(distance)].reset();
  }
  buffer_[slot(frame.sequence - offset_)] = Slot{frame.id, ResetToken(frame.reset_token)};
  if (retired == 0) return std::nullopt;

  // The frame's own identifier is at or after Retire Prior To, so one is always held.
  cursor_ = slot(retired);
  const std::size_t distance = first_held(0).value_or(0);
  const std::uint64_t old_offset = offset_;
  offset_ = frame.retire_prior_to + distance;
  cursor_ = slot(distance);
  const auto& token = buffer_[cursor_]->reset_token;
  assert(token.has_value());
  return std::pair{Range{old_offset, std::min(old_offset + LEN, offset_)}, *token};
}

std::optional<std::pair<ResetToken, Range>> CidQueue::next() {
  const auto distance = first_held(1);
  if (!distance) return std::nullopt;
  buffer_[cursor_].reset();
  const std::uint64_t old_offset = offset_;
  offset_ += *distance;
  cursor_ = slot(*distance);
  const auto& token = buffer_[cursor_]->reset_token;
  assert(token.has_value());
  return std::pair{*token, Range{old_offset, offset_}};
}

void CidQueue::replace_initial(const ConnectionId& id) { buffer_[cursor_] = Slot{id, std::nullopt}; }

}  // namespace veltra_proto
