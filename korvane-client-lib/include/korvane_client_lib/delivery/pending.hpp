#pragma once
// Outgoing store-and-forward messages waiting for delivery: the pending table, the ledger
// of acknowledgement attempts, and what the retry loop, the maintenance loop and
// acknowledgement settling do with them. A message leaves when it was handed to the
// network without asking for an acknowledgement, when its acknowledgement matches, or
// 120 s after it was queued.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_client_lib/chat/chat_message.hpp"
#include "korvane_client_lib/events/notifications.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/circuit/attempt_ledger.hpp"

namespace korvane_client_lib::delivery {

using platform::Duration;
using platform::Instant;

inline constexpr Duration PENDING_LIFETIME = std::chrono::seconds(120);
inline constexpr Duration MAX_RETRY_BACKOFF = std::chrono::seconds(30);
inline constexpr std::size_t ACK_ATTEMPT_CAPACITY = 256;
inline constexpr Duration ACK_ATTEMPT_TIMEOUT = std::chrono::seconds(30);

enum class PendingAttemptOutcome : std::uint8_t {
  Transmitted = 0,        // handed to the network
  PreparationFailed = 1,  // no token, key, relay client, block or proof of work
  SendFailed = 2,         // the send over the circuit failed
  AckExpired = 3,         // its acknowledgement attempt timed out, the route still usable
  RouteLost = 4,          // the acknowledgement attempt's circuit is no longer usable
};

struct PendingMessage {
  chat::Body body;
  std::string target;
  std::string sender;
  Instant created_at{};  // with the id, names one instance of the message
  std::optional<Instant> next_attempt_at;
  std::uint32_t attempts = 0;  // saturating
  bool requires_ack = false;
  std::optional<platform::uuid::Uuid> ack_token;
  bool in_flight = false;
  std::optional<PendingAttemptOutcome> last_outcome;
};

// What an acknowledgement attempt remembers of its message.
struct PendingAckContext {
  std::string message_id;
  Instant created_at{};
  bool operator==(const PendingAckContext&) const = default;
};
using AckAttemptLedger =
    relay_lib::circuit::attempt_ledger::RouteAttemptLedger<platform::uuid::Uuid, PendingAckContext>;

// The pending table; one lock, taken for each operation as a whole.
class PendingMessages {
 public:
  explicit PendingMessages(const platform::Clock& clock) : clock_(clock) {}

  void insert(std::string message_id, PendingMessage message);
  // Marks a due message in flight and counts the attempt; none when it is missing, in
  // flight or not yet due.
  std::optional<PendingMessage> claim(std::string_view message_id);
  // Back to waiting, when the instance matches: outcomes 1 to 3 back off 1, 2, 4, 8, 16
  // and then 30 s; RouteLost makes it due at once; Transmitted keeps its next attempt.
  void release(std::string_view message_id, Instant created_at, PendingAttemptOutcome outcome);
  std::optional<PendingMessage> remove_if(std::string_view message_id, Instant created_at);
  std::optional<PendingMessage> remove_if_ack(std::string_view message_id, Instant created_at,
                                              const platform::uuid::Uuid& token);
  // Oldest first; equal instants by message id, byte by byte.
  std::vector<std::pair<std::string, PendingMessage>> snapshot() const;
  // The earliest expiry, or next attempt of a message not in flight.
  std::optional<Instant> next_deadline() const;
  // Makes due at once the waiting messages that failed to prepare and whose (sender,
  // target) `routable` now accepts; it is asked once per pair. How many.
  std::size_t expedite(const std::function<bool(std::string_view sender, std::string_view target)>& routable);

  std::size_t size() const;

 private:
  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, PendingMessage, std::less<>> messages_;
};

// The engine's pending state with the operations that need its neighbours: the listeners
// (delivery notices and event lines), the circuits (route eligibility) and the retry
// loop's wake-up. Every reference must outlive it.
class PendingDelivery {
 public:
  PendingDelivery(std::shared_ptr<relay_lib::circuit::CircuitManager> circuits, const platform::Clock& clock,
                  const events::Notifier& notifier, std::string instance_tag);

  PendingMessages& table() { return table_; }
  AckAttemptLedger& acknowledgements() { return acknowledgements_; }
  // Wakes the retry loop (one waiter, or one kept wake-up).
  platform::runtime::Notify& retry_wakeup() { return retry_wakeup_; }

  // After an attempt of the retry loop: SendFailed and the stale outcomes wake the retry
  // loop; Transmitted removes a message that asked for no acknowledgement (and tells its
  // sender "Sent") and leaves one that did in flight until its acknowledgement settles it.
  void settle_attempt(std::string_view message_id, const PendingMessage& claimed, PendingAttemptOutcome outcome);
  // Gives the message up: its acknowledgement attempt goes and its sender hears "TimedOut".
  void expire(std::string_view message_id, const PendingMessage& message);
  // The earliest of the table's deadlines, the acknowledgement attempts' and the other one
  // given (the peer-session attempts').
  std::optional<Instant> next_deadline(std::optional<Instant> peer_session_deadline) const;
  // Releases the messages whose acknowledgement attempts went stale (the caller expires
  // the peer-session attempts first); how many were rerouted.
  std::size_t settle_stale_acks();
  std::size_t expedite_rerouted_retries();

 private:
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits_;
  const events::Notifier& notifier_;
  std::string instance_tag_;
  PendingMessages table_;
  AckAttemptLedger acknowledgements_;
  platform::runtime::Notify retry_wakeup_;
};

}  // namespace korvane_client_lib::delivery
