/*
 * Decides which waiting emission is granted, refused or left waiting, and keeps the credit that
 * pays for it. next_action settles credit up to the given instant, then completes one request or
 * reports how long to sleep. A charged grant moves its need from credit to reserved, and give_back
 * returns it later. Entries are filed in pending, pending_by_need and deadlines together, so they
 * must enter and leave through insert_pending and take_pending.
 */
#include "gate_state.hpp"

#include <algorithm>
#include <limits>

namespace relay_lib::transport::emission_gate::detail {

namespace credit_math {

platform::Instant after(platform::Instant now, Credit nanoseconds) {
  using Rep = platform::Duration::rep;
  constexpr Rep LARGEST = std::numeric_limits<Rep>::max();
  // The size test comes before the cast, since a Credit above the signed 128-bit range would turn
  // negative in the sum.
  if (nanoseconds > static_cast<Credit>(LARGEST)) return platform::Instant::max();
  const __int128 sum = static_cast<__int128>(now.time_since_epoch().count()) + static_cast<__int128>(nanoseconds);
  if (sum > LARGEST) return platform::Instant::max();
  return platform::Instant(platform::Duration(static_cast<Rep>(sum)));
}

Credit nanoseconds_between(platform::Instant earlier, platform::Instant later) {
  if (later <= earlier) return 0;
  // The difference of two instants can exceed the signed range; compute it unsigned.
  const auto from = static_cast<unsigned __int128>(static_cast<__int128>(earlier.time_since_epoch().count()));
  const auto to = static_cast<unsigned __int128>(static_cast<__int128>(later.time_since_epoch().count()));
  return to - from;
}

}  // namespace credit_math

void GateState::settle(platform::Instant now) {
  const platform::Instant t = std::max(settled_at, now);
  if (policy) {
    // Credit is rate times nanoseconds: at 1000 bytes per second, 2000 ns add 2,000,000 units. The
    // cap applies even when nothing accrued, so a lowered ceiling also trims credit already held.
    const Credit accrued = credit_math::mul(*policy, credit_math::nanoseconds_between(settled_at, t));
    credit = std::min(credit_math::add(credit, accrued), credit_ceiling());
  }
  settled_at = t;
}

Credit GateState::credit_ceiling() const {
  const Credit largest_need = pending_by_need.empty() ? 0 : pending_by_need.rbegin()->first;
  // The largest need lifts the cap so that a request above the rate ceiling can be paid for:
  // ceiling 100 and need 300 give 300, or 250 if that is all the capacity.
  return std::min(std::max(rate_ceiling, largest_need), capacity());
}

void GateState::give_back(Credit amount, std::uint64_t of_generation, bool refund) {
  // Reserved drops first because credit_ceiling reads capacity; the refund is then capped by the
  // room this release has just made.
  reserved = credit_math::sub(reserved, amount);
  if (refund && of_generation == generation) credit = std::min(credit_math::add(credit, amount), credit_ceiling());
}

Grant GateState::charge(Credit need) {
  credit = credit_math::sub(credit, need);
  reserved = credit_math::add(reserved, need);
  return Grant{need, generation, true};
}

// Rounds up so that sleeping this long is enough: 900 units short at rate 400 gives 3 ns, which
// bring 1200.
Credit GateState::wait_for(Credit need) const { return credit_math::ceil_div(credit_math::sub(need, credit), *policy); }

void GateState::insert_pending(std::uint64_t sequence, PendingEmission entry) {
  pending_by_need[entry.need].insert(sequence);
  if (entry.deadline) deadlines.emplace(*entry.deadline, sequence);
  pending.emplace(sequence, std::move(entry));
}

PendingEmission GateState::take_pending(std::uint64_t sequence) {
  auto node = pending.extract(sequence);
  PendingEmission& entry = node.mapped();
  auto by_need = pending_by_need.find(entry.need);
  by_need->second.erase(sequence);
  // An empty set must go: credit_ceiling takes the last key for a live need, and bypass_candidate
  // dereferences the first set's first element.
  if (by_need->second.empty()) pending_by_need.erase(by_need);
  if (entry.deadline) deadlines.erase({*entry.deadline, sequence});
  return std::move(entry);
}

SchedulerAction GateState::next_action(platform::Instant now) {
  using credit_math::after;
  settle(now);
  if (pending.empty()) {
    scheduler_running = false;
    return IdleAction{};
  }
  const Credit cap = capacity();

  // The earliest deadline goes first, wherever it stands in the queue.
  if (!deadlines.empty() && deadlines.begin()->first <= now) {
    PendingEmission expired = take_pending(deadlines.begin()->second);
    const auto error =
        expired.need > cap ? EmissionGateError::CapacityBeforeExpiry : EmissionGateError::ExpiredBeforeEmission;
    return CompleteAction{std::move(expired.completion), std::unexpected(error)};
  }

  const std::uint64_t head_sequence = pending.begin()->first;
  if (!policy) {
    PendingEmission head = take_pending(head_sequence);
    return CompleteAction{std::move(head.completion), Grant{head.need, generation, false}};
  }
  const std::optional<platform::Instant> earliest_deadline =
      deadlines.empty() ? std::nullopt : std::optional(deadlines.begin()->first);
  // A zero rate brings no credit, and wait_for would divide by it.
  if (*policy == 0) return WaitAction{earliest_deadline};

  PendingEmission& head = pending.begin()->second;
  if (credit >= head.need && head.need <= cap) {
    PendingEmission granted = take_pending(head_sequence);
    return CompleteAction{std::move(granted.completion), charge(granted.need)};
  }
  // Credit due exactly at the deadline is too late: 600 units short at rate 100 from instant 100
  // means 106, so a deadline of 106 fails now and 107 waits. A head above capacity is not failed
  // here, as a release may still make room.
  if (head.need <= cap && head.deadline && after(now, wait_for(head.need)) >= *head.deadline) {
    PendingEmission late = take_pending(head_sequence);
    return CompleteAction{std::move(late.completion), std::unexpected(EmissionGateError::CreditBeforeExpiry)};
  }

  // A smaller request may pass the head while that keeps the head's deadline reachable.
  const std::optional<std::uint64_t> passing = bypass_candidate(head_sequence, cap, now);
  if (passing && pending.at(*passing).need <= credit) {
    head.bypassed += 1;
    PendingEmission granted = take_pending(*passing);
    return CompleteAction{std::move(granted.completion), charge(granted.need)};
  }

  // Wake when the head is paid for, or sooner when the request allowed to pass it is.
  std::optional<platform::Instant> wake = earliest_deadline;
  const auto sooner = [&](platform::Instant at) { wake = wake ? std::min(*wake, at) : at; };
  // A head above capacity sets no wake time; releasing a reservation notifies the gate instead.
  if (head.need <= cap) sooner(after(now, wait_for(head.need)));
  if (passing) sooner(after(now, wait_for(pending.at(*passing).need)));
  return WaitAction{wake};
}

std::optional<std::uint64_t> GateState::bypass_candidate(std::uint64_t head_sequence, Credit cap,
                                                         platform::Instant now) const {
  const PendingEmission& head = pending.at(head_sequence);
  if (head.bypassed >= MAX_HEAD_BYPASSES) return std::nullopt;
  const std::uint64_t candidate_sequence = *pending_by_need.begin()->second.begin();
  if (candidate_sequence == head_sequence) return std::nullopt;
  auto candidate = pending.find(candidate_sequence);
  if (candidate == pending.end() || candidate->second.need > cap) return std::nullopt;
  // The head must still be payable after the candidate: with credit 100, needs 200 and 600 and
  // rate 100, both are covered in 7 ns, so the head's deadline must lie at least 8 ns ahead.
  if (head.deadline &&
      credit_math::after(now, wait_for(credit_math::add(candidate->second.need, head.need))) >= *head.deadline) {
    return std::nullopt;
  }
  return candidate_sequence;
}

}  // namespace relay_lib::transport::emission_gate::detail
