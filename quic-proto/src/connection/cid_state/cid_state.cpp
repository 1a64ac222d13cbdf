/*
 * Tracks the connection ids handed to the peer: which sequence numbers are still live, when
 * batches of them expire, and the bound below which the peer is asked to retire them. Issuing ids
 * feeds both the live set and the expiry queue. A timeout consumes the front batch to raise the
 * bound, and retirements by the peer shrink the live set, which lets a later timeout raise the
 * bound again.
 */
#include "veltra_proto/connection/cid_state/cid_state.hpp"

#include <algorithm>
#include <string>

#include "congestion/arith.hpp"
#include "platform/log.hpp"

namespace veltra_proto::connection::cid_state {

CidState::CidState(std::size_t cid_len, std::optional<Duration> lifetime, Instant now, std::uint64_t issued)
    : issued_(issued), cid_len_(cid_len), cid_lifetime_(lifetime) {
  for (std::uint64_t sequence = 0; sequence < issued; ++sequence) live_sequences_.insert(sequence);
  if (issued > 0) track_lifetime(issued - 1, now);
}

void CidState::track_lifetime(std::uint64_t sequence, Instant now) {
  if (!cid_lifetime_) return;
  const auto expiry = congestion::checked_add(now, *cid_lifetime_);
  if (!expiry) return;
  // Once the queue is full, its last batch absorbs the new id, which then expires at that batch's
  // time instead of its own.
  if (!expiry_queue_.empty() &&
      (expiry_queue_.back().timestamp == *expiry || expiry_queue_.size() >= MAX_EXPIRY_BATCHES)) {
    expiry_queue_.back().sequence = std::max(expiry_queue_.back().sequence, sequence);
    return;
  }
  expiry_queue_.push_back({sequence, *expiry});
}

void CidState::record_issued(std::span<const IssuedCid> ids, Instant now) {
  if (ids.empty()) return;
  issued_ += ids.size();
  std::uint64_t last = 0;
  for (const IssuedCid& id : ids) {
    live_sequences_.insert(id.sequence);
    last = std::max(last, id.sequence);
  }
  track_lifetime(last, now);
}

std::optional<Instant> CidState::next_timeout() const {
  if (expiry_queue_.empty()) return std::nullopt;
  const CidTimestamp& front = expiry_queue_.front();
  VLOG_TRACE(LOG_TARGET, "CID " + std::to_string(front.sequence) + " will expire at " +
                             std::to_string(front.timestamp.time_since_epoch().count()) + "ns");
  return front.timestamp;
}

bool CidState::any_live_in(std::uint64_t from, std::uint64_t to) const {
  const auto it = live_sequences_.lower_bound(from);
  return it != live_sequences_.end() && *it < to;
}

// With both bounds at 0 and a front batch ending at sequence 1, the bound moves to 2, and the
// result is true if 0 or 1 is still live. While older ids are unretired the batch is still
// consumed, but the bound stays and the result is false.
bool CidState::on_cid_timeout() {
  const bool unretired = any_live_in(retired_below_, retire_before_);
  std::optional<std::uint64_t> next;
  if (!expiry_queue_.empty()) {
    next = expiry_queue_.front().sequence + 1;
    expiry_queue_.pop_front();
  }
  const std::uint64_t previous = retire_before_;
  // RFC 9000 §5.1.2: Retire Prior To advances only once the previous request is honoured.
  if (!unretired) {
    retired_below_ = retire_before_;
    if (next) retire_before_ = std::max(retire_before_, *next);
  }
  return any_live_in(previous, retire_before_);
}

std::expected<bool, TransportError> CidState::on_cid_retirement(std::uint64_t sequence, std::uint64_t limit) {
  if (cid_len_ == 0) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("RETIRE_CONNECTION_ID when CIDs aren't in use"));
  }
  if (sequence >= issued_) {
    VLOG_DEBUG(LOG_TARGET, "got RETIRE_CONNECTION_ID for unissued sequence number", {"sequence", sequence});
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("RETIRE_CONNECTION_ID for unissued sequence number"));
  }
  // Erasing a sequence that is already gone changes nothing, so a repeated retirement is no error.
  live_sequences_.erase(sequence);
  return limit > live_sequences_.size();
}

}  // namespace veltra_proto::connection::cid_state
