#include "relay_lib/transport/emission_gate.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "gate_state.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace relay_lib::transport::emission_gate {

// A queued request, withdrawn from the queue when its caller stops waiting for any reason.
class EmissionGate::PendingRegistration {
 public:
  PendingRegistration(std::shared_ptr<EmissionGate> gate, std::uint64_t sequence)
      : gate_(std::move(gate)), sequence_(sequence) {}
  PendingRegistration(const PendingRegistration&) = delete;
  PendingRegistration& operator=(const PendingRegistration&) = delete;
  ~PendingRegistration() {
    std::optional<detail::PendingEmission> removed;  // its completion is dropped after unlocking
    {
      std::lock_guard lock(gate_->mutex_);
      if (gate_->state_->pending.contains(sequence_)) removed.emplace(gate_->state_->take_pending(sequence_));
    }
    if (removed) gate_->wakeup_.notify_one();
  }

 private:
  std::shared_ptr<EmissionGate> gate_;
  std::uint64_t sequence_;
};

// The scheduler task's hold on its gate, made when the task is spawned and kept in its
// frame. It counts live schedulers (the count drops in the same critical section that lets
// a new scheduler start), and when the task ends before the queue ran empty (cancelled with
// its runtime, even before it first ran) it ends the waits it would have served and lets a
// later request start a new scheduler.
class EmissionGate::SchedulerLifetime {
 public:
  explicit SchedulerLifetime(std::shared_ptr<EmissionGate> gate) : gate_(std::move(gate)) {
    const std::size_t live = gate_->live_schedulers_.fetch_add(1) + 1;
    std::size_t peak = gate_->peak_live_schedulers_.load();
    while (peak < live && !gate_->peak_live_schedulers_.compare_exchange_weak(peak, live)) {
    }
  }
  SchedulerLifetime(SchedulerLifetime&& other) noexcept : gate_(std::move(other.gate_)), idle_(other.idle_) {}
  SchedulerLifetime& operator=(SchedulerLifetime&&) = delete;
  ~SchedulerLifetime() {
    if (!gate_ || idle_) return;
    std::map<std::uint64_t, detail::PendingEmission> orphaned;  // completions dropped after unlocking
    {
      std::lock_guard lock(gate_->mutex_);
      detail::GateState& state = *gate_->state_;
      orphaned.swap(state.pending);
      state.pending_by_need.clear();
      state.deadlines.clear();
      state.scheduler_running = false;
      gate_->live_schedulers_.fetch_sub(1);
    }
  }

  EmissionGate& gate() const { return *gate_; }

  detail::SchedulerAction next_action() {
    std::lock_guard lock(gate_->mutex_);
    detail::SchedulerAction action = gate_->state_->next_action(gate_->now());
    if (std::holds_alternative<detail::IdleAction>(action)) {
      idle_ = true;
      gate_->live_schedulers_.fetch_sub(1);
    }
    return action;
  }

  // Sends the outcome; a reservation whose waiter has gone is released at once.
  void deliver(detail::CompleteAction complete) {
    ReservationResult result = std::unexpected(EmissionGateError::SchedulerStopped);
    if (complete.outcome) {
      const detail::Grant& grant = *complete.outcome;
      result = gate_->reservation(grant.credit, grant.generation, grant.charged, true);
    } else {
      result = std::unexpected(complete.outcome.error());
    }
    // A refused value comes back and is destroyed here, releasing the reservation.
    (void)std::move(complete.completion).send(std::move(result));
  }

 private:
  std::shared_ptr<EmissionGate> gate_;
  bool idle_ = false;
};

EmissionGate::EmissionGate(platform::runtime::Handle runtime)
    : runtime_(std::move(runtime)), state_(std::make_unique<detail::GateState>(runtime_.clock().now())) {}

EmissionGate::~EmissionGate() = default;

std::shared_ptr<EmissionGate> EmissionGate::create(platform::runtime::Handle runtime) {
  return std::shared_ptr<EmissionGate>(new EmissionGate(std::move(runtime)));
}

std::shared_ptr<EmissionGate> EmissionGate::create() { return create(platform::runtime::current()); }

void EmissionGate::update(bool enabled, std::uint64_t rate, std::uint32_t work_quantum) {
  {
    std::lock_guard lock(mutex_);
    detail::GateState& state = *state_;
    const bool unchanged = state.policy ? (enabled && *state.policy == rate) : !enabled;
    if (unchanged) return;
    state.settle(now());
    const bool was_paced = state.paced();
    state.policy = enabled ? std::optional(rate) : std::nullopt;
    state.rate_ceiling = enabled ? detail::credit_math::bytes(std::min(rate, EMISSION_BOUND_BYTES)) : 0;
    // A rate change while pacing keeps credit and generation; anything else starts anew,
    // the work quantum bounding the first burst.
    if (!(was_paced && enabled && rate > 0)) {
      state.generation += 1;
      const std::uint64_t burst = std::min({std::uint64_t{work_quantum}, rate, EMISSION_BOUND_BYTES});
      state.credit = enabled ? std::min(state.credit_ceiling(), detail::credit_math::bytes(burst)) : 0;
    }
  }
  wakeup_.notify_waiters();
}

std::expected<std::optional<platform::runtime::SemaphorePermit>, EmissionGateError>
EmissionGate::try_admit_preparation() {
  std::optional<platform::runtime::Semaphore> permits;
  {
    std::lock_guard lock(mutex_);
    if (!state_->policy) return std::optional<platform::runtime::SemaphorePermit>();
    if (!preparation_permits_) preparation_permits_.emplace(PREPARATION_PERMITS);
    permits = *preparation_permits_;
  }
  auto permit = permits->try_acquire();
  if (!permit) return std::unexpected(EmissionGateError::PreparationCapacityExhausted);
  return std::optional(std::move(*permit));
}

platform::runtime::Task<ReservationResult> EmissionGate::reserve_preparation(
    std::uint64_t bytes, std::optional<platform::Instant> deadline) {
  return reserve_inner(shared_from_this(), std::nullopt, bytes, deadline);
}

platform::runtime::Task<ReservationResult> EmissionGate::reserve_inner(std::shared_ptr<EmissionGate> gate,
                                                                       std::optional<EmissionReservation> replaced,
                                                                       std::uint64_t bytes,
                                                                       std::optional<platform::Instant> deadline) {
  namespace math = detail::credit_math;
  if (bytes > EMISSION_BOUND_BYTES) co_return std::unexpected(EmissionGateError::ExceedsReceiveLimit);

  std::optional<ReservationResult> settled;  // decided without queueing
  std::optional<PendingRegistration> registration;
  std::optional<platform::runtime::oneshot::Receiver<ReservationResult>> receiver;
  bool scheduler_was_running = false;
  {
    std::lock_guard lock(gate->mutex_);
    detail::GateState& state = *gate->state_;
    const platform::Instant now = gate->now();
    if (deadline && *deadline <= now) {
      settled = std::unexpected(EmissionGateError::ExpiredBeforeEmission);
    } else {
      state.settle(now);
      const Credit need = math::bytes(bytes);
      if (replaced && replaced->charged_) {
        // The old credit comes back before the new need is judged, up to what the new need
        // and the capacity allow.
        state.reserved = math::sub(state.reserved, replaced->credit_);
        if (replaced->generation_ == state.generation && !replaced->started_) {
          const Credit limit = std::min(std::max(state.credit_ceiling(), need), state.capacity());
          state.credit = std::min(math::add(state.credit, replaced->credit_), limit);
        }
        replaced->charged_ = false;
        gate->wakeup_.notify_waiters();
      }

      if (state.pending.empty()) {
        if (!state.policy) {
          settled = gate->reservation(need, state.generation, false, false);
        } else if (state.paced() && state.credit >= need && need <= state.capacity()) {
          const detail::Grant grant = state.charge(need);
          settled = gate->reservation(grant.credit, grant.generation, true, false);
        }
      }
      // Credit promised to earlier waiters is not counted: this only refuses what cannot
      // make it even alone.
      if (!settled && state.paced() && deadline && need <= state.capacity() &&
          math::after(now, state.wait_for(need)) >= *deadline) {
        settled = std::unexpected(EmissionGateError::CreditBeforeExpiry);
      }
      if (!settled && state.pending.size() >= MAX_WAITING_EMISSIONS) {
        settled = std::unexpected(EmissionGateError::AdmissionCapacityExhausted);
      }
      if (!settled && state.next_sequence == std::numeric_limits<std::uint64_t>::max()) {
        settled = std::unexpected(EmissionGateError::AdmissionSequenceExhausted);
      }
      if (!settled) {
        const std::uint64_t sequence = state.next_sequence++;
        auto [completion, waiting] = platform::runtime::oneshot::channel<ReservationResult>();
        state.insert_pending(sequence, detail::PendingEmission{deadline, need, 0, std::move(completion)});
        registration.emplace(gate, sequence);
        receiver.emplace(std::move(waiting));
        scheduler_was_running = std::exchange(state.scheduler_running, true);
      }
    }
  }
  if (settled) co_return std::move(*settled);

  if (scheduler_was_running) {
    gate->wakeup_.notify_one();
  } else {
    gate->runtime_.spawn(run_scheduler(SchedulerLifetime(gate))).detach();
  }
  auto received = co_await *receiver;
  registration.reset();
  if (!received) co_return std::unexpected(EmissionGateError::SchedulerStopped);
  co_return std::move(*received);
}

platform::runtime::Task<void> EmissionGate::run_scheduler(SchedulerLifetime lifetime) {
  for (;;) {
    // Registered before the decision, so a wake-up between the decision and the wait
    // is not lost.
    platform::runtime::Notified woken = lifetime.gate().wakeup_.notified();
    woken.enable();
    detail::SchedulerAction action = lifetime.next_action();
    if (auto* complete = std::get_if<detail::CompleteAction>(&action)) {
      lifetime.deliver(std::move(*complete));
      continue;
    }
    if (std::holds_alternative<detail::IdleAction>(action)) co_return;
    const std::optional<platform::Instant> until = std::get<detail::WaitAction>(action).until;
    if (until) {
      co_await platform::runtime::select(woken, platform::runtime::sleep_until(*until));
    } else {
      co_await woken;
    }
  }
}

EmissionGateSnapshot EmissionGate::snapshot() const {
  std::lock_guard lock(mutex_);
  detail::GateState& state = *state_;
  state.settle(now());
  return EmissionGateSnapshot{state.policy,
                              state.credit,
                              state.reserved,
                              state.generation,
                              state.pending.size(),
                              state.scheduler_running,
                              live_schedulers_.load(),
                              peak_live_schedulers_.load()};
}

}  // namespace relay_lib::transport::emission_gate
