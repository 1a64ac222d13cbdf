#pragma once
// The gate's mutable pacing state and the arithmetic on it: settlement, the credit
// ceiling, the three orderings of the waiting queue and the scheduler's decision. Every
// function here runs under the gate's lock and is given the current instant.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "platform/clock.hpp"
#include "platform/runtime/oneshot.hpp"
#include "relay_lib/transport/emission_gate.hpp"

namespace relay_lib::transport::emission_gate::detail {

using Completion = platform::runtime::oneshot::Sender<ReservationResult>;

// Saturating 128-bit credit arithmetic and the conversions to time.
namespace credit_math {

inline constexpr Credit MAX = ~Credit{0};

inline Credit add(Credit a, Credit b) { return a > MAX - b ? MAX : a + b; }
inline Credit sub(Credit a, Credit b) { return a > b ? a - b : 0; }
inline Credit mul(Credit a, Credit b) { return (a != 0 && b > MAX / a) ? MAX : a * b; }
inline Credit ceil_div(Credit a, Credit b) { return a / b + (a % b != 0 ? 1 : 0); }
inline Credit bytes(std::uint64_t count) { return Credit{count} * UNITS_PER_BYTE; }

// now + nanoseconds, saturating at the largest instant.
platform::Instant after(platform::Instant now, Credit nanoseconds);
// Nanoseconds from `earlier` to `later`; zero when `later` is not after it.
Credit nanoseconds_between(platform::Instant earlier, platform::Instant later);

}  // namespace credit_math

struct PendingEmission {
  std::optional<platform::Instant> deadline;
  Credit need = 0;
  std::uint64_t bypassed = 0;  // grants made ahead of it while it was the head
  Completion completion;
};

// What a grant takes from the gate; the gate turns it into a reservation.
struct Grant {
  Credit credit = 0;
  std::uint64_t generation = 0;
  bool charged = false;
};

struct CompleteAction {
  Completion completion;
  std::expected<Grant, EmissionGateError> outcome;
};
struct WaitAction {
  std::optional<platform::Instant> until;  // none: until woken
};
struct IdleAction {};
using SchedulerAction = std::variant<CompleteAction, WaitAction, IdleAction>;

struct GateState {
  explicit GateState(platform::Instant now) : settled_at(now) {}

  std::optional<std::uint64_t> policy;  // bytes per second
  platform::Instant settled_at;         // only moves forward
  Credit credit = 0;
  Credit rate_ceiling = 0;
  Credit reserved = 0;  // needs of all live charged reservations
  std::uint64_t generation = 0;
  std::map<std::uint64_t, PendingEmission> pending;              // by sequence; the first is the head
  std::map<Credit, std::set<std::uint64_t>> pending_by_need;     // the same entries by need
  std::set<std::pair<platform::Instant, std::uint64_t>> deadlines;  // the entries with a deadline
  std::uint64_t next_sequence = 0;
  bool scheduler_running = false;

  bool paced() const { return policy.has_value() && *policy > 0; }

  void settle(platform::Instant now);
  // Capacity left under the bound by live reservations.
  Credit capacity() const { return credit_math::sub(EMISSION_BOUND, reserved); }
  // min(max(rate ceiling, largest waiting need), capacity).
  Credit credit_ceiling() const;
  // Credit back from a released or shrunk charged reservation; refunded only while its
  // generation is current and it never started.
  void give_back(Credit amount, std::uint64_t of_generation, bool refund);

  // Takes `need` from credit into reserved and describes the charged grant.
  Grant charge(Credit need);
  // Nanoseconds until `need` is covered at the current rate (a paced policy).
  Credit wait_for(Credit need) const;

  void insert_pending(std::uint64_t sequence, PendingEmission entry);
  PendingEmission take_pending(std::uint64_t sequence);

  SchedulerAction next_action(platform::Instant now);
  // The waiting request that may be granted ahead of the head once its credit is there: the
  // smallest need (the oldest among equal needs), while the head may still be passed, when
  // it fits the capacity and granting it keeps the head's deadline reachable. While credit
  // accrues below its ceiling that rule answers the same at any later instant (the credit
  // time brings counts for both), so the scheduler may sleep until the candidate is paid for.
  std::optional<std::uint64_t> bypass_candidate(std::uint64_t head_sequence, Credit cap, platform::Instant now) const;
};

}  // namespace relay_lib::transport::emission_gate::detail
