#pragma once
// Upload phase histograms: one per (scope, phase) pair, and the guard that times one phase.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "relay_lib/metrics/phase_histogram.hpp"

namespace relay_lib::metrics::send_phases {

// Which kind of send a phase belongs to; the measuring code chooses it.
enum class SendPhaseScope : std::uint8_t {
  ReservedLiveSession = 0,
  GuardedOwnedControl = 1,
  ManagedReservedTransport = 2,
  UnmanagedDirectTransport = 3,
  UnmanagedQueuedTransport = 4,
  SampledTransport = 5,
};
inline constexpr std::size_t SEND_PHASE_SCOPE_COUNT = 6;

enum class SendPhase : std::uint8_t {
  SelectedQueueOldest = 0,
  SessionRouteReady = 1,
  PrepareAndPace = 2,
  PackageElapsed = 3,
  PrewriteReady = 4,
  QuicOpen = 5,
  QuicWrite = 6,
  UploadPacing = 7,
  SenderCapacity = 8,
  SenderResidence = 9,
  FinishToFirstPoll = 10,
  FinishToAcknowledged = 11,
};
inline constexpr std::size_t SEND_PHASE_COUNT = 12;

std::string_view to_string(SendPhaseScope scope);
std::string_view to_string(SendPhase phase);

struct SendPhaseSnapshot : HistogramValues {
  SendPhaseScope scope = SendPhaseScope::ReservedLiveSession;
  SendPhase phase = SendPhase::SelectedQueueOldest;

  SendPhaseSnapshot changes_since(const SendPhaseSnapshot& earlier) const;

  friend bool operator==(const SendPhaseSnapshot&, const SendPhaseSnapshot&) = default;
};

// "SendPhaseSnapshot { scope: ..., phase: ..., succeeded: ..., ... }"
std::string to_string(const SendPhaseSnapshot& snapshot);

class PhaseMetrics {
 public:
  void record(PhaseOutcome outcome, std::uint64_t micros) { histogram_.record(outcome, micros); }
  SendPhaseSnapshot snapshot(SendPhaseScope scope, SendPhase phase) const;

 private:
  PhaseHistogram histogram_;
};

// Times one phase. A guard without a start (metrics disabled, or already recorded) records
// nothing; an unspent guard records its time as cancelled when it goes away.
class SendPhaseGuard {
 public:
  SendPhaseGuard() = default;
  SendPhaseGuard(PhaseMetrics& histogram, const platform::Clock& clock, std::optional<platform::Instant> start)
      : histogram_(&histogram), clock_(&clock), start_(start) {}
  SendPhaseGuard(SendPhaseGuard&& other) noexcept;
  SendPhaseGuard& operator=(SendPhaseGuard&& other) noexcept;
  SendPhaseGuard(const SendPhaseGuard&) = delete;
  SendPhaseGuard& operator=(const SendPhaseGuard&) = delete;
  ~SendPhaseGuard();

  // Records the time since the start as failed or succeeded and returns it; nothing when
  // the guard has no start. The guard is spent afterwards.
  std::optional<platform::Duration> complete(bool failed);

  bool armed() const { return start_.has_value(); }

 private:
  std::optional<platform::Duration> finish(PhaseOutcome outcome);

  PhaseMetrics* histogram_ = nullptr;
  const platform::Clock* clock_ = nullptr;
  std::optional<platform::Instant> start_;
};

}  // namespace relay_lib::metrics::send_phases
