#pragma once
// The local connection identifiers issued to the peer (RFC 9000 §5.1): which the peer still
// holds, when each batch expires, and the Retire Prior To value to announce.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "platform/clock.hpp"
#include "veltra_proto/connection/cid_state/issued_cid.hpp"
#include "veltra_proto/transport_error.hpp"

namespace veltra_proto::connection::cid_state {

using platform::Duration;
using platform::Instant;

// A batch of identifiers issued together: up to and including sequence, to be retired at
// timestamp.
struct CidTimestamp {
  std::uint64_t sequence = 0;
  Instant timestamp;

  friend bool operator==(const CidTimestamp&, const CidTimestamp&) = default;
};

class CidState {
 public:
  static constexpr std::string_view LOG_TARGET = "veltra_proto::connection::cid_state";
  // Expiry batches kept at most. A peer that keeps retiring identifiers makes new ones be
  // issued; beyond this many batches a new batch joins the newest one and expires with it,
  // earlier than its own lifetime would have it.
  static constexpr std::size_t MAX_EXPIRY_BATCHES = 64;

  // issued identifiers (sequences 0 to issued - 1) exist already, all issued at now.
  CidState(std::size_t cid_len, std::optional<Duration> lifetime, Instant now, std::uint64_t issued);

  // Schedules the retirement of identifiers up to sequence, issued at now.
  void track_lifetime(std::uint64_t sequence, Instant now);
  // New identifiers went to the peer.
  void record_issued(std::span<const IssuedCid> ids, Instant now);
  // When the oldest batch expires.
  std::optional<Instant> next_timeout() const;
  // The oldest batch expired; true when a new identifier must be pushed to carry the
  // advanced Retire Prior To.
  bool on_cid_timeout();
  // A RETIRE_CONNECTION_ID; true when a new identifier may be issued in its place. limit is
  // the peer's active_connection_id_limit.
  std::expected<bool, TransportError> on_cid_retirement(std::uint64_t sequence, std::uint64_t limit);

  // The Retire Prior To value of our NEW_CONNECTION_ID frames.
  std::uint64_t retire_prior_to() const { return retire_before_; }
  std::size_t cid_len() const { return cid_len_; }
  std::uint64_t issued() const { return issued_; }
  std::uint64_t retired_below() const { return retired_below_; }
  // Identifiers the peer has not retired.
  std::size_t active_count() const { return live_sequences_.size(); }
  const std::deque<CidTimestamp>& expiry_queue() const { return expiry_queue_; }

 private:
  // Some identifier in [from, to) is still held by the peer.
  bool any_live_in(std::uint64_t from, std::uint64_t to) const;

  std::deque<CidTimestamp> expiry_queue_;
  std::uint64_t issued_;
  std::set<std::uint64_t> live_sequences_;
  std::uint64_t retired_below_ = 0;
  std::uint64_t retire_before_ = 0;
  std::size_t cid_len_;
  std::optional<Duration> cid_lifetime_;
};

}  // namespace veltra_proto::connection::cid_state
