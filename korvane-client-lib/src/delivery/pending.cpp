/*
 * Keeps outgoing messages until they are sent, acknowledged or expired, and decides when each may
 * be tried again. An entry is claimed for one attempt at a time, then either removed or released
 * with a new retry time. The creation time tells two entries with the same id apart, so a late
 * result for a replaced message leaves its successor alone. PendingDelivery sits on top of the
 * table: it turns attempt outcomes into table changes, notifications and wakeups, and keeps the
 * ledger of awaited acknowledgements in step.
 */
#include "korvane_client_lib/delivery/pending.hpp"

#include <algorithm>
#include <limits>

#include "delivery/preview.hpp"

namespace korvane_client_lib::delivery {

namespace pending_detail {

// Doubles the wait with each attempt: attempts 1, 2 and 3 give exponents 0, 1 and 2, hence 1, 2
// and 4 seconds. The exponent stops at 5, so the sixth and later attempts give 32 seconds, unless
// MAX_RETRY_BACKOFF is lower. Zero attempts count as one.
Duration backoff(std::uint32_t attempts) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts > 0 ? attempts - 1 : 0, 5);
  return std::min<Duration>(std::chrono::seconds(std::uint64_t{1} << exponent), MAX_RETRY_BACKOFF);
}

}  // namespace pending_detail

void PendingMessages::insert(std::string message_id, PendingMessage message) {
  std::lock_guard lock(mutex_);
  // A second insert under the same id replaces the whole entry, including its claim and its retry
  // time.
  messages_.insert_or_assign(std::move(message_id), std::move(message));
}

// Returns a copy that already carries the raised attempt count. The entry stays marked in flight,
// and so cannot be claimed again, until release clears the mark or the entry is removed or
// replaced.
std::optional<PendingMessage> PendingMessages::claim(std::string_view message_id) {
  std::lock_guard lock(mutex_);
  const auto found = messages_.find(message_id);
  if (found == messages_.end()) return std::nullopt;
  PendingMessage& message = found->second;
  if (message.in_flight || (message.next_attempt_at && *message.next_attempt_at > clock_.now())) return std::nullopt;
  message.in_flight = true;
  // Stops at the maximum, since wrapping to zero would restart the backoff at one second.
  if (message.attempts != std::numeric_limits<std::uint32_t>::max()) ++message.attempts;
  return message;
}

void PendingMessages::release(std::string_view message_id, Instant created_at, PendingAttemptOutcome outcome) {
  std::lock_guard lock(mutex_);
  const auto found = messages_.find(message_id);
  if (found == messages_.end() || found->second.created_at != created_at) return;
  PendingMessage& message = found->second;
  message.in_flight = false;
  message.last_outcome = outcome;
  switch (outcome) {
    case PendingAttemptOutcome::Transmitted:
      break;
    case PendingAttemptOutcome::PreparationFailed:
    case PendingAttemptOutcome::SendFailed:
    case PendingAttemptOutcome::AckExpired:
      message.next_attempt_at = clock_.now() + pending_detail::backoff(message.attempts);
      break;
    case PendingAttemptOutcome::RouteLost:
      // A lost route gets no backoff: claim refuses only times later than now, so the message is
      // due at once.
      message.next_attempt_at = clock_.now();
      break;
  }
}

std::optional<PendingMessage> PendingMessages::remove_if(std::string_view message_id, Instant created_at) {
  std::lock_guard lock(mutex_);
  const auto found = messages_.find(message_id);
  if (found == messages_.end() || found->second.created_at != created_at) return std::nullopt;
  PendingMessage removed = std::move(found->second);
  messages_.erase(found);
  return removed;
}

// Besides id and creation time the token must match, so an acknowledgement carrying another token
// leaves the message pending.
std::optional<PendingMessage> PendingMessages::remove_if_ack(std::string_view message_id, Instant created_at,
                                                             const platform::uuid::Uuid& token) {
  std::lock_guard lock(mutex_);
  const auto found = messages_.find(message_id);
  if (found == messages_.end() || found->second.created_at != created_at || found->second.ack_token != token) {
    return std::nullopt;
  }
  PendingMessage removed = std::move(found->second);
  messages_.erase(found);
  return removed;
}

std::vector<std::pair<std::string, PendingMessage>> PendingMessages::snapshot() const {
  std::vector<std::pair<std::string, PendingMessage>> copies;
  {
    // The lock covers only the copying; sorting and the caller's walk happen outside it. A copy
    // may therefore be outdated by the time it is used, which is why claim checks the entry again.
    std::lock_guard lock(mutex_);
    copies.assign(messages_.begin(), messages_.end());
  }
  // The map already orders ids byte by byte; a stable sort keeps that among equal instants.
  std::stable_sort(copies.begin(), copies.end(),
                   [](const auto& a, const auto& b) { return a.second.created_at < b.second.created_at; });
  return copies;
}

std::optional<Instant> PendingMessages::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<Instant> earliest;
  const auto consider = [&](Instant at) { earliest = std::min(earliest.value_or(at), at); };
  for (const auto& [id, message] : messages_) {
    // The lifetime counts even for a message in flight. Its retry time does not, because waking
    // for it would find nothing that can be claimed. An idle message created at second 0 and due
    // at second 4 yields 4, and the same message in flight yields the end of its lifetime.
    consider(message.created_at + PENDING_LIFETIME);
    if (message.next_attempt_at && !message.in_flight) consider(*message.next_attempt_at);
  }
  return earliest;
}

// Brings forward only messages whose last preparation failed and whose retry lies in the future;
// other failures keep their backoff. The callback runs while the table is locked, so it must not
// call back into the table.
std::size_t PendingMessages::expedite(const std::function<bool(std::string_view, std::string_view)>& routable) {
  const Instant now = clock_.now();
  std::map<std::pair<std::string, std::string>, bool> asked;
  std::size_t expedited = 0;
  std::lock_guard lock(mutex_);
  for (auto& [id, message] : messages_) {
    if (message.in_flight || message.last_outcome != PendingAttemptOutcome::PreparationFailed ||
        !message.next_attempt_at || *message.next_attempt_at <= now) {
      continue;
    }
    const auto key = std::pair(message.sender, message.target);
    auto answer = asked.find(key);
    // Messages often share a sender and target, so the answer is kept for each pair: five queued
    // messages for one pair ask for the route once.
    if (answer == asked.end()) answer = asked.emplace(key, routable(message.sender, message.target)).first;
    if (!answer->second) continue;
    message.next_attempt_at = now;
    ++expedited;
  }
  return expedited;
}

std::size_t PendingMessages::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

PendingDelivery::PendingDelivery(std::shared_ptr<relay_lib::circuit::CircuitManager> circuits,
                                 const platform::Clock& clock, const events::Notifier& notifier,
                                 std::string instance_tag)
    : circuits_(circuits),
      notifier_(notifier),
      instance_tag_(std::move(instance_tag)),
      table_(clock),
      acknowledgements_(std::move(circuits), ACK_ATTEMPT_CAPACITY, ACK_ATTEMPT_TIMEOUT) {}

void PendingDelivery::settle_attempt(std::string_view message_id, const PendingMessage& claimed,
                                     PendingAttemptOutcome outcome) {
  if (outcome == PendingAttemptOutcome::Transmitted) {
    if (claimed.requires_ack) return;  // in flight until its acknowledgement settles it
    // The notification depends on the removal, so a message that has meanwhile expired or been
    // replaced is not reported as sent.
    if (table_.remove_if(message_id, claimed.created_at)) {
      notifier_.notify_identity(claimed.sender,
                                events::notification::delivery(std::string(message_id), events::DeliveryState::Sent));
    }
    return;
  }
  table_.release(message_id, claimed.created_at, outcome);
  // A preparation failure gives no wakeup; its retry time shows up in next_deadline, and
  // expedite_rerouted_retries can bring it forward.
  if (outcome != PendingAttemptOutcome::PreparationFailed) retry_wakeup_.notify_one();
}

// The removal decides who settles the message: if an acknowledgement took the entry first, nothing
// is removed and no timeout is reported. Otherwise the ledger slot held under its token is given
// back too, whichever attempt occupies it.
void PendingDelivery::expire(std::string_view message_id, const PendingMessage& message) {
  auto removed = table_.remove_if(message_id, message.created_at);
  if (!removed) return;
  if (removed->ack_token) acknowledgements_.release_if(*removed->ack_token, [](const auto&) { return true; });
  notifier_.notify_identity(removed->sender,
                            events::notification::delivery(std::string(message_id), events::DeliveryState::TimedOut));
}

std::optional<Instant> PendingDelivery::next_deadline(std::optional<Instant> peer_session_deadline) const {
  std::optional<Instant> earliest = table_.next_deadline();
  for (const auto& other : {acknowledgements_.next_deadline(), peer_session_deadline}) {
    if (other) earliest = std::min(earliest.value_or(*other), *other);
  }
  return earliest;
}

// A transmitted message that awaits its acknowledgement stays in flight, so releasing it here is
// what makes it claimable again. A lost route makes it due at once, while an expired wait goes
// through the backoff. Only the lost routes are counted in the result.
std::size_t PendingDelivery::settle_stale_acks() {
  using relay_lib::circuit::attempt_ledger::StaleAttempt;
  std::size_t rerouted = 0;
  for (auto& [token, attempt, stale] : acknowledgements_.expire()) {
    const bool lost = stale == StaleAttempt::RouteLost;
    table_.release(attempt.context.message_id, attempt.context.created_at,
                   lost ? PendingAttemptOutcome::RouteLost : PendingAttemptOutcome::AckExpired);
    if (lost) {
      ++rerouted;
    } else {
      notifier_.notify_log("[" + instance_tag_ + "] ACK attempt expired after 30s for " +
                           std::string(preview(attempt.context.message_id)) + "; durable retry remains active");
    }
  }
  if (rerouted > 0) {
    notifier_.notify_log("[" + instance_tag_ + "] Rerouting " + std::to_string(rerouted) +
                         " in-flight message(s) whose circuit is no longer usable");
  }
  return rerouted;
}

std::size_t PendingDelivery::expedite_rerouted_retries() {
  const std::size_t expedited = table_.expedite([this](std::string_view sender, std::string_view target) {
    return circuits_->has_eligible_route(sender, target);
  });
  if (expedited > 0) {
    notifier_.notify_log("[" + instance_tag_ + "] Retrying " + std::to_string(expedited) +
                         " queued message(s) whose route became available");
  }
  return expedited;
}

}  // namespace korvane_client_lib::delivery
