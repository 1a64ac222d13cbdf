#pragma once
// The upload emission gate of one local identity: a token bucket, counted in
// byte-nanoseconds, that meters the bytes the identity writes to relays at the rate the
// relays assigned. A write reserves credit for its size before the packet is built and
// starts the reservation just before its first byte goes out; a reservation released
// unstarted gives its credit back. Requests that cannot be served at once wait in a queue
// (at most 64) that one scheduler task per gate serves in order, letting a smaller
// request pass a large head at most 32 times, and refusing a request whose deadline (the
// packet's signed timestamp going stale) cannot be met. Credit plus reserved credit never
// exceeds the wire payload limit's worth.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace relay_lib::transport::emission_gate {

// Byte-nanoseconds: a write of B bytes needs B × 10^9; a rate of R bytes per second adds R
// per elapsed nanosecond. Sums saturate, differences stop at zero.
using Credit = unsigned __int128;

inline constexpr Credit UNITS_PER_BYTE = 1'000'000'000;
// The wire payload limit: the most one write may reserve, and the most that may be
// reserved and available at once.
inline constexpr std::uint64_t EMISSION_BOUND_BYTES = 1'049'088;
inline constexpr Credit EMISSION_BOUND = Credit{EMISSION_BOUND_BYTES} * UNITS_PER_BYTE;
inline constexpr std::size_t MAX_WAITING_EMISSIONS = 64;
// How often the head of the queue may be passed over by a smaller request.
inline constexpr std::uint64_t MAX_HEAD_BYPASSES = 32;
inline constexpr std::size_t PREPARATION_PERMITS = 32;

enum class EmissionGateError : std::uint8_t {
  ExceedsReceiveLimit,
  ExpiredBeforeEmission,
  CapacityBeforeExpiry,
  CreditBeforeExpiry,
  AdmissionCapacityExhausted,
  AdmissionSequenceExhausted,
  SchedulerStopped,
  PreparationCapacityExhausted,
  StartedReservationResize,
  ReservationResize,
  ExceedsReservedBound,
  PolicyChanged,  // its debug form is "EmissionPolicyChanged"
};

std::string_view to_string(EmissionGateError error);
std::string_view debug_string(EmissionGateError error);

class EmissionGate;
namespace detail {
struct GateState;
}

// Credit held for one write. Releasing it (destruction or move-assignment) settles the gate,
// frees its share of the bound and, when it was never started and the policy generation it
// was granted under is still current, returns its credit.
class EmissionReservation {
 public:
  EmissionReservation(EmissionReservation&& other) noexcept;
  EmissionReservation& operator=(EmissionReservation&& other) noexcept;
  EmissionReservation(const EmissionReservation&) = delete;
  EmissionReservation& operator=(const EmissionReservation&) = delete;
  ~EmissionReservation();

  // A reservation for a new size, the old one's credit returned to the gate first; may
  // wait like a new request. StartedReservationResize for a started reservation.
  static platform::runtime::Task<std::expected<EmissionReservation, EmissionGateError>> resize(
      EmissionReservation reservation, std::uint64_t bytes, std::optional<platform::Instant> deadline);

  // Lowers the held size to `bytes` (1 to the bound) and returns the surplus.
  std::expected<void, EmissionGateError> shrink_to(std::uint64_t bytes);
  // Marks the write begun; PolicyChanged (and still unstarted) when pacing was switched or
  // stopped since the grant.
  std::expected<void, EmissionGateError> start();
  // Undoes start(), so that a release refunds again. Only before any byte was written.
  void unstart() noexcept { started_ = false; }
  // True when the policy was switched or stopped since the grant: take a new reservation.
  bool needs_refresh() const;

  std::uint64_t bytes() const noexcept { return static_cast<std::uint64_t>(credit_ / UNITS_PER_BYTE); }
  Credit credit() const noexcept { return credit_; }
  std::uint64_t generation() const noexcept { return generation_; }
  bool charged() const noexcept { return charged_; }
  bool started() const noexcept { return started_; }
  // Granted by the scheduler after queueing rather than at once.
  bool waited() const noexcept { return waited_; }

 private:
  friend class EmissionGate;
  EmissionReservation(std::shared_ptr<EmissionGate> gate, Credit credit, std::uint64_t generation, bool charged,
                      bool waited) noexcept
      : credit_(credit), generation_(generation), gate_(std::move(gate)), charged_(charged), waited_(waited) {}
  void release() noexcept;

  Credit credit_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<EmissionGate> gate_;
  bool charged_ = false;
  bool started_ = false;
  bool waited_ = false;
};

using ReservationResult = std::expected<EmissionReservation, EmissionGateError>;

// What the gate holds right now (after settling), for tests and diagnostics.
struct EmissionGateSnapshot {
  std::optional<std::uint64_t> policy;  // bytes per second
  Credit credit = 0;
  Credit reserved = 0;
  std::uint64_t generation = 0;
  std::size_t waiting = 0;
  bool scheduler_running = false;
  std::size_t live_schedulers = 0;  // scheduler tasks alive now
  std::size_t peak_live_schedulers = 0;
};

class EmissionGate : public std::enable_shared_from_this<EmissionGate> {
 public:
  // Without a policy (nothing is metered); the scheduler runs on `runtime`, whose clock
  // the gate reads.
  static std::shared_ptr<EmissionGate> create(platform::runtime::Handle runtime);
  // On the runtime of the calling task.
  static std::shared_ptr<EmissionGate> create();
  ~EmissionGate();

  // Applies the relay client's effective policy; an unchanged one changes nothing.
  // Switching pacing on or off, or to or from rate 0, starts a new generation, and the
  // work quantum bounds the first burst after pacing starts.
  void update(bool enabled, std::uint64_t rate, std::uint32_t work_quantum);

  // No permit needed without a policy (nullopt); else one of 32, or
  // PreparationCapacityExhausted. Never waits.
  std::expected<std::optional<platform::runtime::SemaphorePermit>, EmissionGateError> try_admit_preparation();

  // Credit for `bytes`, granted at once or after queueing; abandoning the wait withdraws
  // the request.
  platform::runtime::Task<ReservationResult> reserve_preparation(std::uint64_t bytes,
                                                                 std::optional<platform::Instant> deadline);

  EmissionGateSnapshot snapshot() const;

 private:
  friend class EmissionReservation;
  class PendingRegistration;
  class SchedulerLifetime;

  explicit EmissionGate(platform::runtime::Handle runtime);

  platform::Instant now() const { return runtime_.clock().now(); }
  EmissionReservation reservation(Credit credit, std::uint64_t generation, bool charged, bool waited) {
    return EmissionReservation(shared_from_this(), credit, generation, charged, waited);
  }

  static platform::runtime::Task<ReservationResult> reserve_inner(std::shared_ptr<EmissionGate> gate,
                                                                  std::optional<EmissionReservation> replaced,
                                                                  std::uint64_t bytes,
                                                                  std::optional<platform::Instant> deadline);
  static platform::runtime::Task<void> run_scheduler(SchedulerLifetime lifetime);

  platform::runtime::Handle runtime_;
  mutable std::mutex mutex_;
  std::unique_ptr<detail::GateState> state_;  // under mutex_
  platform::runtime::Notify wakeup_;
  std::optional<platform::runtime::Semaphore> preparation_permits_;  // under mutex_
  std::atomic<std::size_t> live_schedulers_{0};
  std::atomic<std::size_t> peak_live_schedulers_{0};
};

}  // namespace relay_lib::transport::emission_gate
