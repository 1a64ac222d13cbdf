#pragma once
// The route attempt ledger: the messages in flight over chosen circuits for which an answer
// is expected, at most a fixed number, each under a key its user chooses. Every start,
// answer, withdrawal and expiry is reported to the circuit manager's route health.
//
// The system keeps three: the VPN admission request (key: the peer, capacity 1, 30 s), the
// peer-session control exchanges (key: owner and peer, capacity 32, 10 s) and pending
// deliveries (key: the message id, with the delivery's context, capacity 256, 30 s).

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/concurrent_map.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit::attempt_ledger {

// The context of a ledger that carries none.
struct NoContext {
  bool operator==(const NoContext&) const = default;
};

template <class Context = NoContext>
struct RouteAttempt {
  CircuitId circuit_id;
  std::string owner;   // the local identity it was sent for
  std::string target;  // who is expected to answer
  [[no_unique_address]] Context context{};
  Instant started_at;  // also tells this attempt from a later one under the same key
  bool rtt_sample = false;
};

struct AttemptLedgerFull {
  bool operator==(const AttemptLedgerFull&) const = default;
};
inline std::string_view to_string(AttemptLedgerFull) { return "route attempt ledger capacity is exhausted"; }

enum class StaleAttempt : std::uint8_t { RouteLost, Expired };
inline std::string_view to_string(StaleAttempt reason) {
  return reason == StaleAttempt::RouteLost ? "RouteLost" : "Expired";
}

template <class Context = NoContext>
struct AttemptAcknowledgement {
  enum class Kind : std::uint8_t { Acknowledged, Mismatched, Missing };
  Kind kind = Kind::Missing;
  std::optional<RouteAttempt<Context>> attempt;  // Acknowledged: the attempt removed
};

template <class Key, class Context = NoContext, class Hash = platform::SeededHash, class KeyEqual = std::equal_to<>>
class RouteAttemptLedger {
 public:
  using Attempt = RouteAttempt<Context>;
  using Acknowledgement = AttemptAcknowledgement<Context>;

  RouteAttemptLedger(std::shared_ptr<CircuitManager> manager, std::size_t capacity, Duration timeout)
      : manager_(std::move(manager)), capacity_(capacity), timeout_(timeout) {}

  // Holds the attempt under the key, replacing (and releasing) an older one there; a new
  // key is refused while the ledger holds its capacity. Starts racing for different new
  // keys may together exceed it by the number of racers.
  std::expected<void, AttemptLedgerFull> begin(Key key, Attempt attempt) {
    if (!attempts_.contains(key) && attempts_.size() >= capacity_) return std::unexpected(AttemptLedgerFull{});
    const CircuitId circuit = attempt.circuit_id;
    const std::string target = attempt.target;
    const Instant started_at = attempt.started_at;
    if (auto replaced = attempts_.insert_or_assign(std::move(key), std::move(attempt))) {
      manager_->release_route_attempt(replaced->circuit_id, replaced->target, replaced->started_at);
    }
    manager_->record_route_attempt(circuit, target, started_at);
    return {};
  }

  template <class Pred>
  Acknowledgement acknowledge_matching(const Key& key, std::string_view responder, Instant acknowledged_at,
                                       Pred&& accepts) {
    if (auto removed = attempts_.erase_if(key, std::forward<Pred>(accepts))) {
      manager_->record_route_acknowledgement(removed->circuit_id, responder, removed->started_at, acknowledged_at,
                                             removed->rtt_sample);
      return {Acknowledgement::Kind::Acknowledged, std::move(removed)};
    }
    return {attempts_.contains(key) ? Acknowledgement::Kind::Mismatched : Acknowledgement::Kind::Missing,
            std::nullopt};
  }

  Acknowledgement acknowledge(const Key& key, std::string_view responder, Instant acknowledged_at,
                              std::string_view expected_target) {
    return acknowledge_matching(key, responder, acknowledged_at,
                                [&](const Attempt& attempt) { return attempt.target == expected_target; });
  }

  Acknowledgement acknowledge_for(const Key& key, std::string_view responder, Instant acknowledged_at,
                                  std::string_view expected_owner, std::string_view expected_target) {
    return acknowledge_matching(key, responder, acknowledged_at, [&](const Attempt& attempt) {
      return attempt.owner == expected_owner && attempt.target == expected_target;
    });
  }

  // Callers pass "started at the instant I remember", so a release never takes a newer
  // attempt that reused the key.
  template <class Pred>
  std::optional<Attempt> release_if(const Key& key, Pred&& accepts) {
    auto removed = attempts_.erase_if(key, std::forward<Pred>(accepts));
    if (removed) manager_->release_route_attempt(removed->circuit_id, removed->target, removed->started_at);
    return removed;
  }

  // Removes the attempts whose route is no longer usable, and those older than the
  // time-out; an attempt answered, released or replaced meanwhile is left alone.
  std::vector<std::tuple<Key, Attempt, StaleAttempt>> expire() {
    const Instant now = manager_->clock().now();
    struct Seen {
      Key key;
      CircuitId circuit_id;
      std::string owner;
      std::string target;
      Instant started_at;
    };
    std::vector<Seen> seen;
    attempts_.for_each([&](const Key& key, const Attempt& attempt) {
      seen.push_back({key, attempt.circuit_id, attempt.owner, attempt.target, attempt.started_at});
    });
    std::vector<std::tuple<Key, Attempt, StaleAttempt>> stale;
    for (Seen& entry : seen) {
      StaleAttempt reason = StaleAttempt::RouteLost;
      if (manager_->is_route_usable(entry.circuit_id, entry.owner, entry.target)) {
        if (elapsed_between(entry.started_at, now) <= timeout_) continue;
        reason = StaleAttempt::Expired;
      }
      auto removed = attempts_.erase_if(entry.key, [&](const Attempt& held) { return held.started_at == entry.started_at; });
      if (!removed) continue;
      manager_->release_route_attempt(removed->circuit_id, removed->target, removed->started_at);
      stale.emplace_back(std::move(entry.key), std::move(*removed), reason);
    }
    return stale;
  }

  // When the oldest attempt goes stale by age.
  std::optional<Instant> next_deadline() const {
    std::optional<Instant> earliest;
    attempts_.for_each([&](const Key&, const Attempt& attempt) {
      const Instant deadline = instant_after(attempt.started_at, timeout_);
      earliest = std::min(earliest.value_or(deadline), deadline);
    });
    return earliest;
  }

  std::size_t size() const { return attempts_.size(); }
  // Whether an attempt is pending under the key.
  bool contains(const Key& key) const { return attempts_.contains(key); }

 private:
  std::shared_ptr<CircuitManager> manager_;
  platform::ConcurrentMap<Key, Attempt, Hash, KeyEqual> attempts_;
  std::size_t capacity_;
  Duration timeout_;
};

}  // namespace relay_lib::circuit::attempt_ledger
