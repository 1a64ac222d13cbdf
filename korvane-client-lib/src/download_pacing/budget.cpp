/*
 * Paces received bytes against one credit balance that all relays with a policy share.
 * update_relay derives the effective policy from the lowest rate and the lowest work quantum on
 * record, adjusts the balance and publishes the result on a watch channel. admit_received loops
 * over try_admit, which grants, lets pass unpaced, or says what to wait for; after a wait the loop
 * decides afresh. Balance, policies and refill time change together under the State mutex, which
 * is not held across a suspension.
 */
#include "korvane_client_lib/download_pacing/budget.hpp"

#include <algorithm>
#include <limits>

#include "platform/log.hpp"

namespace korvane_client_lib::download_pacing {

namespace budget_detail {

namespace runtime = platform::runtime;
using Credit = unsigned __int128;

// Credit is counted in bytes times nanoseconds, so a refill is just rate times elapsed time and
// loses no fraction. At 1000 bytes per second, 1 ms adds 1000 * 1,000,000 = 1,000,000,000, which
// pays for exactly one byte.
constexpr Credit NANOS_PER_SECOND = 1'000'000'000;
constexpr Credit CREDIT_MAX = ~Credit{0};
constexpr std::string_view DIAGNOSTICS_TARGET = "korvane_client_lib::throughput_diagnostics";

Credit saturating_add(Credit a, Credit b) { return a > CREDIT_MAX - b ? CREDIT_MAX : a + b; }
// The a != 0 test also guards the division in the overflow check.
Credit saturating_mul(Credit a, Credit b) { return (a != 0 && b > CREDIT_MAX / a) ? CREDIT_MAX : a * b; }

// One second of traffic at the rate, never more than one maximal wire payload.
Credit burst_ceiling(std::uint64_t rate) { return Credit{std::min(rate, MAX_ADMISSION_BYTES)} * NANOS_PER_SECOND; }

// An instant at or before `from` counts as zero; a negative count cast to the unsigned Credit
// would become an enormous refill. try_admit reads the clock before it takes the lock, so another
// caller can already have stored a later refill time.
Credit elapsed_nanos(platform::Instant from, platform::Instant to) {
  return to > from ? static_cast<Credit>((to - from).count()) : 0;
}

// Compares in 128 bits before narrowing to the duration's type, so a wait too long to represent
// becomes the last instant instead of overflowing.
platform::Instant saturating_after(platform::Instant now, Credit nanos) {
  const Credit room = static_cast<Credit>((platform::Instant::max() - now).count());
  if (nanos >= room) return platform::Instant::max();
  return now + platform::Duration(static_cast<platform::Duration::rep>(nanos));
}

}  // namespace budget_detail

// Held by shared_ptr so that a suspended admit_loop can outlive the budget object. The clock and
// the metrics are plain references and must outlive every holder of this state.
struct DownloadPacingBudget::State {
  State(const platform::Clock& state_clock, relay_lib::metrics::RelayMetrics& state_metrics)
      : clock(state_clock), metrics(state_metrics), refilled_at(state_clock.now()) {}

  const platform::Clock& clock;
  relay_lib::metrics::RelayMetrics& metrics;
  std::shared_ptr<PacingDeadlineScheduler> scheduler = std::make_shared<PacingDeadlineScheduler>();

  mutable std::mutex mutex;
  budget_detail::Credit credit = 0;
  std::unordered_map<RelayKey, ManagedDownloadRate> relay_policies;
  platform::Instant refilled_at;
  // Rate comes first in the tuple, so begin() holds the lowest rate; the relay key keeps relays
  // with equal policies apart. Both ordered sets mirror relay_policies and must change with it
  // under the mutex.
  std::set<std::tuple<std::uint64_t, std::uint32_t, RelayKey>> rate_order;
  std::set<std::pair<std::uint32_t, RelayKey>> quantum_order;
  std::uint64_t policy_revision = 0;
  Policy effective;

  std::expected<ReceiveAdmission, DownloadPacingError> try_admit(std::uint64_t bytes);
};

std::string_view to_string(const DownloadPacingError& error) {
  switch (error.kind) {
    case DownloadPacingError::Kind::Scheduler:
      return pacing_deadline::to_string(error.scheduler);
    case DownloadPacingError::Kind::PacketTooLarge:
      return "received packet exceeds its admission limit";
    case DownloadPacingError::Kind::PolicyChanged:
      return "recipient bandwidth policy changed during admission";
  }
  return "received packet exceeds its admission limit";
}

std::string_view debug_name(const DownloadPacingError& error) {
  switch (error.kind) {
    case DownloadPacingError::Kind::Scheduler:
      return "Scheduler";
    case DownloadPacingError::Kind::PacketTooLarge:
      return "PacketTooLarge";
    case DownloadPacingError::Kind::PolicyChanged:
      return "PolicyChanged";
  }
  return "PacketTooLarge";
}

// Only the sending half of the channel is kept; receivers come from subscribe(). With no policy at
// the start, packets pass unpaced until a relay sets one.
DownloadPacingBudget::DownloadPacingBudget(const platform::Clock& clock,
                                           relay_lib::metrics::RelayMetrics& metrics)
    : budget_id_(platform::uuid::random_v4()),
      state_(std::make_shared<State>(clock, metrics)),
      policy_(platform::runtime::watch::channel<Policy>(std::nullopt).first) {}

// Sets a relay's policy, or removes it when `policy` is empty.
void DownloadPacingBudget::update_relay(RelayKey relay, Policy policy) {
  using namespace budget_detail;
  Policy effective;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(state_->mutex);
    State& state = *state_;
    const auto old = state.relay_policies.find(relay);
    // Removing an unknown relay or repeating the same policy changes nothing.
    if (old == state.relay_policies.end() ? !policy : (policy && old->second == *policy)) return;
    if (old != state.relay_policies.end()) {
      // The ordered entries are found by the old values, so they must go before the map entry that
      // `old` points to.
      state.rate_order.erase({old->second.bytes_per_second, old->second.work_quantum_bytes, relay});
      state.quantum_order.erase({old->second.work_quantum_bytes, relay});
      state.relay_policies.erase(old);
    }
    if (policy) {
      state.relay_policies.emplace(relay, *policy);
      state.rate_order.emplace(policy->bytes_per_second, policy->work_quantum_bytes, relay);
      state.quantum_order.emplace(policy->work_quantum_bytes, relay);
    }
    Policy next;
    if (!state.rate_order.empty()) {
      // The two minima are taken separately and may come from different relays: rates and quanta
      // of (1000, 64) and (500, 256) give (500, 64).
      next = ManagedDownloadRate{std::get<0>(*state.rate_order.begin()), state.quantum_order.begin()->first};
    }
    // A relay change that leaves both minima alone adds no credit, raises no revision and wakes no
    // waiter.
    if (next == state.effective) return;

    const platform::Instant now = state.clock.now();
    if (state.effective) {
      const std::uint64_t rate = state.effective->bytes_per_second;
      // Settles the time up to now at the old rate; otherwise the next refill would price that
      // stretch at the new one.
      state.credit = std::min(saturating_add(state.credit, saturating_mul(elapsed_nanos(state.refilled_at, now), rate)),
                              burst_ceiling(rate));
    } else {
      state.credit = 0;
    }
    state.refilled_at = now;
    // Must be read before `effective` is replaced below.
    const bool was_flowing = state.effective && state.effective->bytes_per_second > 0;
    state.effective = next;
    // The revision stays at its maximum rather than wrapping to zero.
    if (state.policy_revision != std::numeric_limits<std::uint64_t>::max()) ++state.policy_revision;
    if (!next) {
      state.credit = 0;
    } else if (was_flowing) {
      // A change between flowing rates grants no new burst; it only trims savings. With both rates
      // below the admission limit, going from 1000 to 200 bytes per second with 800 bytes saved
      // keeps 200.
      state.credit = std::min(state.credit, burst_ceiling(next->bytes_per_second));
    } else {
      // Coming from no policy or from a zero rate, the balance starts at a full burst, which is
      // zero if the new rate is zero.
      state.credit = burst_ceiling(next->bytes_per_second);
    }
    // Sent under the lock, so subscribers get concurrent updates in the order in which they took
    // effect.
    policy_.send_replace(next);
    effective = next;
    revision = state.policy_revision;
  }
  const std::string budget = platform::uuid::to_string(budget_id_);
  if (effective) {
    VLOG_INFO(budget_detail::DIAGNOSTICS_TARGET, "Effective bandwidth policy changed", {"direction", "download"},
              {"budget_id", budget}, {"policy_revision", revision},
              {"effective_bytes_per_second", effective->bytes_per_second},
              {"work_quantum_bytes", effective->work_quantum_bytes});
  } else {
    VLOG_INFO(budget_detail::DIAGNOSTICS_TARGET, "Effective bandwidth policy changed", {"direction", "download"},
              {"budget_id", budget}, {"policy_revision", revision}, {"effective_bytes_per_second", "none"},
              {"work_quantum_bytes", std::uint64_t{0}});
  }
}

// One attempt without waiting. Only Granted takes credit; a refused packet reserves nothing, so
// its caller has to try again.
std::expected<ReceiveAdmission, DownloadPacingError> DownloadPacingBudget::State::try_admit(std::uint64_t bytes) {
  using namespace budget_detail;
  if (bytes > MAX_ADMISSION_BYTES) return std::unexpected(DownloadPacingError{DownloadPacingError::Kind::PacketTooLarge});
  const platform::Instant now = clock.now();
  std::lock_guard lock(mutex);
  const Credit needed = Credit{bytes} * NANOS_PER_SECOND;
  if (!effective) {
    credit = std::min(credit, needed);
    refilled_at = now;
    return ReceiveAdmission{ReceiveAdmission::Kind::Unpaced};
  }
  const std::uint64_t rate = effective->bytes_per_second;
  // The ceiling grows to the packet's own size, so a packet larger than one second of
  // traffic at a slow rate still passes once enough credit has gathered.
  credit = std::min(saturating_add(credit, saturating_mul(elapsed_nanos(refilled_at, now), rate)),
                    std::max(burst_ceiling(rate), needed));
  // Moves on even when the packet is refused, because the credit for this stretch is already in
  // the balance and would otherwise be counted twice.
  refilled_at = now;
  // Must come before the division by rate below. At a zero rate even an empty packet waits for a
  // new policy.
  if (rate == 0) return ReceiveAdmission{ReceiveAdmission::Kind::AwaitPolicy};
  if (credit >= needed) {
    credit -= needed;
    return ReceiveAdmission{ReceiveAdmission::Kind::Granted};
  }
  const Credit missing = needed - credit;
  // Rounds up so that the retry does not come a nanosecond short. At 3 bytes per second, one
  // missing byte is 1,000,000,000 / 3 = 333,333,333 remainder 1, so the wait is 333,333,334 ns,
  // which earns 1,000,000,002.
  const Credit wait = missing / rate + (missing % rate != 0 ? 1 : 0);
  return ReceiveAdmission{ReceiveAdmission::Kind::WaitUntil,
                          saturating_after(now, std::min<Credit>(wait, std::numeric_limits<std::uint64_t>::max()))};
}

std::expected<ReceiveAdmission, DownloadPacingError> DownloadPacingBudget::try_admit_received(std::uint64_t bytes) {
  return state_->try_admit(bytes);
}

namespace budget_detail {
// Drops the result of changed() to get the Task<void> that the scheduler's wait takes. The
// receiver is held by reference and must outlive the task.
runtime::Task<void> policy_changed(runtime::watch::Receiver<DownloadPacingBudget::Policy>& policy) {
  (void)co_await policy.changed();
}
}  // namespace budget_detail

// Subscribes at the call, ahead of the first attempt, and hands over the state by shared_ptr, so
// the returned task does not depend on this object.
platform::runtime::Task<std::expected<void, DownloadPacingError>> DownloadPacingBudget::admit_received(
    std::uint64_t bytes) const {
  return admit_loop(state_, policy_.subscribe(), bytes);
}

platform::runtime::Task<std::expected<void, DownloadPacingError>> DownloadPacingBudget::admit_loop(
    std::shared_ptr<State> state, platform::runtime::watch::Receiver<Policy> policy, std::uint64_t bytes) {
  using relay_lib::metrics::ReceivePhase;
  // Waking up promises nothing: another caller may have spent the credit or the rate may have
  // changed, so each pass asks try_admit again.
  for (;;) {
    auto decision = state->try_admit(bytes);
    if (!decision) co_return std::unexpected(decision.error());
    switch (decision->kind) {
      case ReceiveAdmission::Kind::Granted:
      case ReceiveAdmission::Kind::Unpaced:
        co_return std::expected<void, DownloadPacingError>();
      case ReceiveAdmission::Kind::AwaitPolicy: {
        auto phase = state->metrics.start_receive_phase(ReceivePhase::DownloadPacingWait);
        auto changed = co_await policy.changed();
        // At a zero rate only a new policy can help, so a closed channel has to end the admission
        // with an error instead of looping.
        if (!changed) {
          if (phase) phase->fail();
          co_return std::unexpected(DownloadPacingError{DownloadPacingError::Kind::PolicyChanged});
        }
        if (phase) phase->succeed();
        break;
      }
      case ReceiveAdmission::Kind::WaitUntil: {
        auto phase = state->metrics.start_receive_phase(ReceivePhase::DownloadPacingWait);
        auto waiter = state->scheduler->register_waiter(decision->until);
        if (!waiter) {
          if (phase) phase->fail();
          co_return std::unexpected(DownloadPacingError{DownloadPacingError::Kind::Scheduler, waiter.error()});
        }
        // A closed channel only ends this wait; the next attempt decides.
        platform::runtime::Task<void> policy_event = budget_detail::policy_changed(policy);
        // A policy change also ends the wait, since a higher rate or a removed policy can let the
        // packet through before the computed deadline.
        auto waited = co_await state->scheduler->wait(*waiter, policy_event);
        if (phase) phase->complete(waited ? relay_lib::metrics::PhaseOutcome::Succeeded
                                          : relay_lib::metrics::PhaseOutcome::Failed);
        if (!waited) co_return std::unexpected(DownloadPacingError{DownloadPacingError::Kind::Scheduler, waited.error()});
        break;
      }
    }
  }
}

DownloadPacingBudget::Policy DownloadPacingBudget::effective_policy() const {
  std::lock_guard lock(state_->mutex);
  return state_->effective;
}

std::uint64_t DownloadPacingBudget::policy_revision() const {
  std::lock_guard lock(state_->mutex);
  return state_->policy_revision;
}

// Counts deadline waits only; callers held at a zero rate wait on the policy channel and are not
// registered with the scheduler.
std::size_t DownloadPacingBudget::waiting() const { return state_->scheduler->waiter_count(); }

}  // namespace korvane_client_lib::download_pacing
