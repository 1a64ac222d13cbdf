#pragma once
// The connection identifiers the peer issued to us (RFC 9000 §5.1): up to five, with their
// stateless-reset tokens, one of which is the destination of every packet we send.
//
// A peer may send its NEW_CONNECTION_ID frames in any order (some issue them in descending
// sequence order), and lost frames arrive late. The queue therefore keeps the identifiers by
// sequence number rather than as a window starting at the one in use, retires only what it
// held or what Retire Prior To asks for, and retires each sequence number once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/range_set/array_range_set.hpp"
#include "veltra_proto/range_set/range.hpp"
#include "veltra_proto/token/reset_token.hpp"

namespace veltra_proto {

// Why a NEW_CONNECTION_ID was refused.
enum class InsertError : std::uint8_t {
  // Its sequence number was already retired, or the identifier is already held: nothing
  // more is owed for it.
  Retired,
  // The peer would have more unretired identifiers with us than the limit allows.
  ExceedsLimit,
};

// "Retired" or "ExceedsLimit".
std::string_view debug_name(InsertError error);

class CidQueue {
 public:
  // The most identifiers held, and the active_connection_id_limit we announce.
  static constexpr std::size_t LEN = 5;

  // What an accepted NEW_CONNECTION_ID changed.
  struct Inserted {
    // Sequence numbers to retire now, ascending, each reported once over the queue's life.
    std::vector<std::uint64_t> retired;
    // The reset token of the identifier now in use, when the one in use was retired.
    std::optional<ResetToken> new_active_token;
  };

  // The initial identifier (sequence 0) has no reset token.
  explicit CidQueue(const ConnectionId& initial);

  std::expected<Inserted, InsertError> insert(const frame::NewConnectionId& frame);
  // Switches to the held identifier of the lowest sequence number other than the one in
  // use, and retires the one in use: the new reset token and the retired sequence number
  // (a range of one); nothing when no other identifier is held.
  std::optional<std::pair<ResetToken, Range>> next();
  // The identifier in use.
  const ConnectionId& active() const { return held_[active_]->id; }
  // Its sequence number.
  std::uint64_t active_seq() const { return held_[active_]->sequence; }
  // The peer chose its identifier during the handshake: it takes the initial one's place.
  void replace_initial(const ConnectionId& id);

 private:
  struct Slot {
    std::uint64_t sequence = 0;
    ConnectionId id;
    std::optional<ResetToken> reset_token;
  };

  bool is_retired(std::uint64_t sequence) const { return sequence < floor_ || retired_.contains(sequence); }
  std::optional<std::size_t> find_held(std::uint64_t sequence) const;
  // The slot of the lowest sequence number held, leaving out `except`.
  std::optional<std::size_t> lowest_held(std::optional<std::size_t> except) const;
  // Unretired identifiers the peer has issued from `from` up to `to`, both included.
  std::uint64_t unretired_between(std::uint64_t from, std::uint64_t to) const;
  void mark_retired(std::uint64_t sequence);
  // Retires what a raised Retire Prior To asks for; the result says whether the identifier
  // in use went.
  bool apply_retire_prior_to(std::uint64_t retire_prior_to, std::vector<std::uint64_t>& retired);

  std::array<std::optional<Slot>, LEN> held_;
  std::size_t active_ = 0;
  // Every sequence number below it is retired.
  std::uint64_t floor_ = 0;
  // Retired sequence numbers at or above floor_.
  ArrayRangeSet retired_;
  // The highest Retire Prior To received.
  std::uint64_t retire_prior_to_ = 0;
  // The highest sequence number received.
  std::uint64_t highest_seen_ = 0;
};

}  // namespace veltra_proto
