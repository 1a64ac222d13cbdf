#include "relay_lib/metrics/send_phases.hpp"

#include <utility>

namespace relay_lib::metrics::send_phases {

std::string_view to_string(SendPhaseScope scope) {
  switch (scope) {
    case SendPhaseScope::ReservedLiveSession: return "ReservedLiveSession";
    case SendPhaseScope::GuardedOwnedControl: return "GuardedOwnedControl";
    case SendPhaseScope::ManagedReservedTransport: return "ManagedReservedTransport";
    case SendPhaseScope::UnmanagedDirectTransport: return "UnmanagedDirectTransport";
    case SendPhaseScope::UnmanagedQueuedTransport: return "UnmanagedQueuedTransport";
    case SendPhaseScope::SampledTransport: return "SampledTransport";
  }
  return "Unknown";
}

std::string_view to_string(SendPhase phase) {
  static constexpr std::string_view NAMES[SEND_PHASE_COUNT] = {
      "SelectedQueueOldest", "SessionRouteReady", "PrepareAndPace", "PackageElapsed",
      "PrewriteReady",       "QuicOpen",          "QuicWrite",      "UploadPacing",
      "SenderCapacity",      "SenderResidence",   "FinishToFirstPoll", "FinishToAcknowledged"};
  auto index = static_cast<std::size_t>(phase);
  return index < SEND_PHASE_COUNT ? NAMES[index] : "Unknown";
}

SendPhaseSnapshot SendPhaseSnapshot::changes_since(const SendPhaseSnapshot& earlier) const {
  SendPhaseSnapshot out;
  static_cast<HistogramValues&>(out) = HistogramValues::changes_since(earlier);
  out.scope = scope;
  out.phase = phase;
  return out;
}

std::string to_string(const SendPhaseSnapshot& snapshot) {
  std::string out = "SendPhaseSnapshot { scope: ";
  out += to_string(snapshot.scope);
  out += ", phase: ";
  out += to_string(snapshot.phase);
  out += ", ";
  append_debug_fields(out, snapshot);
  out += ", overflowed: ";
  out += snapshot.overflowed ? "true" : "false";
  out += " }";
  return out;
}

SendPhaseSnapshot PhaseMetrics::snapshot(SendPhaseScope scope, SendPhase phase) const {
  SendPhaseSnapshot out;
  static_cast<HistogramValues&>(out) = histogram_.values();
  out.scope = scope;
  out.phase = phase;
  return out;
}

SendPhaseGuard::SendPhaseGuard(SendPhaseGuard&& other) noexcept
    : histogram_(other.histogram_), clock_(other.clock_), start_(std::exchange(other.start_, std::nullopt)) {}

SendPhaseGuard& SendPhaseGuard::operator=(SendPhaseGuard&& other) noexcept {
  if (this != &other) {
    finish(PhaseOutcome::Cancelled);
    histogram_ = other.histogram_;
    clock_ = other.clock_;
    start_ = std::exchange(other.start_, std::nullopt);
  }
  return *this;
}

SendPhaseGuard::~SendPhaseGuard() { finish(PhaseOutcome::Cancelled); }

std::optional<platform::Duration> SendPhaseGuard::complete(bool failed) {
  return finish(failed ? PhaseOutcome::Failed : PhaseOutcome::Succeeded);
}

std::optional<platform::Duration> SendPhaseGuard::finish(PhaseOutcome outcome) {
  if (!start_) return std::nullopt;
  platform::Instant start = *std::exchange(start_, std::nullopt);
  platform::Instant now = clock_->now();
  histogram_->record(outcome, micros_between(start, now));
  return now > start ? now - start : platform::Duration::zero();
}

}  // namespace relay_lib::metrics::send_phases
