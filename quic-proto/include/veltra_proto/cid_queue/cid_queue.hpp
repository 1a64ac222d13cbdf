#pragma once
// The connection identifiers the peer issued to us (RFC 9000 §5.1): a window of five, with
// their stateless-reset tokens, one of which is the destination of every packet we send.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/range_set/range.hpp"
#include "veltra_proto/token/reset_token.hpp"

namespace veltra_proto {

// Why a NEW_CONNECTION_ID was refused.
enum class InsertError : std::uint8_t {
  // Its sequence number was already retired.
  Retired,
  // It lies beyond the window even after the retirements it asks for.
  ExceedsLimit,
};

// "Retired" or "ExceedsLimit".
std::string_view debug_name(InsertError error);

class CidQueue {
 public:
  static constexpr std::size_t LEN = 5;

  // The initial identifier (sequence 0) has no reset token.
  explicit CidQueue(const ConnectionId& initial);

  // Stores the frame's identifier. When it retires earlier ones, the result is the range of
  // sequence numbers now retired and the reset token of the new active identifier.
  std::expected<std::optional<std::pair<Range, ResetToken>>, InsertError> insert(const frame::NewConnectionId& frame);
  // Switches to the next identifier held: its reset token and the sequence numbers retired
  // by the switch; nothing when no other identifier is held.
  std::optional<std::pair<ResetToken, Range>> next();
  // The identifier in use.
  const ConnectionId& active() const { return buffer_[cursor_]->id; }
  // Its sequence number.
  std::uint64_t active_seq() const { return offset_; }
  // The peer chose its identifier during the handshake: it takes the initial one's place.
  void replace_initial(const ConnectionId& id);

 private:
  struct Slot {
    ConnectionId id;
    std::optional<ResetToken> reset_token;
  };

  std::size_t slot(std::uint64_t distance) const { return (cursor_ + distance % LEN) % LEN; }
  // Distance from the cursor of the first held slot at or after from; none when empty.
  std::optional<std::size_t> first_held(std::size_t from) const;

  std::array<std::optional<Slot>, LEN> buffer_;
  std::size_t cursor_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace veltra_proto
