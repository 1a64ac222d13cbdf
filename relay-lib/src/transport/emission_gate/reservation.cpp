/*
 * Holds a granted share of the gate's credit and hands it back at most once, whether by
 * destruction or by being assigned over. A reservation may be shrunk or resized until it is
 * started; starting gives up the credit refund but not the return of capacity. Changes to the
 * gate's shared state are made under its mutex, and waiters are notified after the mutex is
 * dropped.
 */
#include <utility>

#include "gate_state.hpp"
#include "relay_lib/transport/emission_gate.hpp"

namespace relay_lib::transport::emission_gate {

// Clearing charged_ in the source keeps its destructor from returning the same credit a second
// time.
EmissionReservation::EmissionReservation(EmissionReservation&& other) noexcept
    : credit_(other.credit_),
      generation_(other.generation_),
      gate_(std::move(other.gate_)),
      charged_(std::exchange(other.charged_, false)),
      started_(other.started_),
      waited_(other.waited_) {}

EmissionReservation& EmissionReservation::operator=(EmissionReservation&& other) noexcept {
  if (this != &other) {
    release();
    credit_ = other.credit_;
    generation_ = other.generation_;
    gate_ = std::move(other.gate_);
    charged_ = std::exchange(other.charged_, false);
    started_ = other.started_;
    waited_ = other.waited_;
  }
  return *this;
}

EmissionReservation::~EmissionReservation() { release(); }

void EmissionReservation::release() noexcept {
  std::shared_ptr<EmissionGate> gate = std::move(gate_);
  if (!gate || !std::exchange(charged_, false)) return;
  {
    std::lock_guard lock(gate->mutex_);
    // Elapsed time is settled against the old capacity before the release raises it. A started
    // reservation frees its capacity without a credit refund.
    gate->state_->settle(gate->now());
    gate->state_->give_back(credit_, generation_, !started_);
  }
  gate->wakeup_.notify_waiters();
}

// Consumes the reservation: a refused one is destroyed with the coroutine, which returns its
// charge.
platform::runtime::Task<ReservationResult> EmissionReservation::resize(EmissionReservation reservation,
                                                                       std::uint64_t bytes,
                                                                       std::optional<platform::Instant> deadline) {
  if (reservation.started_) co_return std::unexpected(EmissionGateError::StartedReservationResize);
  if (!reservation.gate_) co_return std::unexpected(EmissionGateError::ReservationResize);  // moved from
  std::shared_ptr<EmissionGate> gate = reservation.gate_;
  co_return co_await EmissionGate::reserve_inner(std::move(gate), std::move(reservation), bytes, deadline);
}

std::expected<void, EmissionGateError> EmissionReservation::shrink_to(std::uint64_t bytes) {
  if (bytes == 0 || bytes > EMISSION_BOUND_BYTES || started_) {
    return std::unexpected(EmissionGateError::ReservationResize);
  }
  const Credit wanted = detail::credit_math::bytes(bytes);
  if (wanted > credit_) return std::unexpected(EmissionGateError::ExceedsReservedBound);
  const bool smaller = wanted < credit_;
  {
    std::lock_guard lock(gate_->mutex_);
    detail::GateState& state = *gate_->state_;
    if (state.policy && (*state.policy == 0 || state.generation != generation_)) {
      return std::unexpected(EmissionGateError::PolicyChanged);
    }
    if (charged_ && smaller) {
      state.settle(gate_->now());
      // Just the difference goes back: shrinking from 1000 to 600 bytes returns credit for 400.
      // The refund flag can be true because a started reservation was refused above.
      state.give_back(credit_ - wanted, generation_, true);
    }
    credit_ = wanted;
  }
  if (smaller) gate_->wakeup_.notify_waiters();
  return {};
}

std::expected<void, EmissionGateError> EmissionReservation::start() {
  std::lock_guard lock(gate_->mutex_);
  const detail::GateState& state = *gate_->state_;
  if (!state.policy || (*state.policy > 0 && state.generation == generation_)) {
    started_ = true;
    return {};
  }
  return std::unexpected(EmissionGateError::PolicyChanged);
}

// The exact opposite of the test in start, but the lock is dropped on return, so start still has
// to decide for itself.
bool EmissionReservation::needs_refresh() const {
  std::lock_guard lock(gate_->mutex_);
  const detail::GateState& state = *gate_->state_;
  return state.policy && (*state.policy == 0 || state.generation != generation_);
}

}  // namespace relay_lib::transport::emission_gate
