#include "relay_lib/metrics/receive_phases.hpp"

#include <limits>
#include <utility>

namespace relay_lib::metrics::receive_phases {

namespace {

// The counters in declaration order, so that loops can walk them.
constexpr std::uint64_t ReceivePhaseCounters::*COUNTER_MEMBERS[] = {
    &ReceivePhaseCounters::frames,         &ReceivePhaseCounters::envelopes,
    &ReceivePhaseCounters::encoded_bytes,  &ReceivePhaseCounters::rejected_messages,
    &ReceivePhaseCounters::legacy_messages, &ReceivePhaseCounters::data_queue_items,
    &ReceivePhaseCounters::tun_writers,    &ReceivePhaseCounters::ip_packets,
    &ReceivePhaseCounters::ip_bytes,       &ReceivePhaseCounters::write_attempts,
    &ReceivePhaseCounters::would_blocks};
static_assert(std::size(COUNTER_MEMBERS) == 11);

ReceivePhaseCounters difference(const ReceivePhaseCounters& later, const ReceivePhaseCounters& earlier) {
  ReceivePhaseCounters out;
  for (auto member : COUNTER_MEMBERS) out.*member = later.*member - earlier.*member;
  return out;
}

void append_counters(std::string& out, std::string_view name, const ReceivePhaseCounters& counters) {
  static constexpr std::string_view NAMES[] = {"frames",         "envelopes",       "encoded_bytes",
                                               "rejected_messages", "legacy_messages", "data_queue_items",
                                               "tun_writers",    "ip_packets",      "ip_bytes",
                                               "write_attempts", "would_blocks"};
  out += ", ";
  out += name;
  out += ": ReceivePhaseCounters { ";
  for (std::size_t i = 0; i < std::size(COUNTER_MEMBERS); ++i) {
    if (i != 0) out += ", ";
    out += NAMES[i];
    out += ": " + std::to_string(counters.*COUNTER_MEMBERS[i]);
  }
  out += " }";
}

}  // namespace

std::string_view to_string(ReceivePhase phase) {
  static constexpr std::string_view NAMES[RECEIVE_PHASE_COUNT] = {
      "FrameCompleteToClassified", "DownloadAdmissionCommit",       "VpnDataQueueResidence",
      "AndroidTunBatchSpan",       "ClassifiedToAdmission",         "DownloadPacingWait",
      "AcceptedStreamToFrameComplete", "FrameCapacityWait",         "ReaderDispatchCapacitySaturated",
      "AcceptedStreamToReaderStart"};
  auto index = static_cast<std::size_t>(phase);
  return index < RECEIVE_PHASE_COUNT ? NAMES[index] : "Unknown";
}

ReceivePhaseSnapshot ReceivePhaseSnapshot::changes_since(const ReceivePhaseSnapshot& earlier) const {
  ReceivePhaseSnapshot out;
  static_cast<HistogramValues&>(out) = HistogramValues::changes_since(earlier);
  out.phase = phase;
  out.succeeded_counters = difference(succeeded_counters, earlier.succeeded_counters);
  out.failed_counters = difference(failed_counters, earlier.failed_counters);
  out.cancelled_counters = difference(cancelled_counters, earlier.cancelled_counters);
  return out;
}

std::string to_string(const ReceivePhaseSnapshot& snapshot) {
  std::string out = "ReceivePhaseSnapshot { phase: ";
  out += to_string(snapshot.phase);
  out += ", ";
  append_debug_fields(out, snapshot);
  append_counters(out, "succeeded_counters", snapshot.succeeded_counters);
  append_counters(out, "failed_counters", snapshot.failed_counters);
  append_counters(out, "cancelled_counters", snapshot.cancelled_counters);
  out += ", overflowed: ";
  out += snapshot.overflowed ? "true" : "false";
  out += " }";
  return out;
}

void PhaseMetrics::record(PhaseOutcome outcome, std::uint64_t micros, const ReceivePhaseCounters& counters,
                          bool counters_overflowed) {
  histogram_.record(outcome, micros);
  bool overflowed = counters_overflowed;
  auto& target = counters_[static_cast<std::size_t>(outcome)].values;
  for (std::size_t i = 0; i < std::size(COUNTER_MEMBERS); ++i) {
    std::uint64_t amount = counters.*COUNTER_MEMBERS[i];
    if (amount == 0) continue;
    std::uint64_t before = target[i].fetch_add(amount, std::memory_order_relaxed);
    overflowed |= before + amount < before;
  }
  if (overflowed) histogram_.mark_overflowed();
}

ReceivePhaseSnapshot PhaseMetrics::snapshot(ReceivePhase phase) const {
  ReceivePhaseSnapshot out;
  static_cast<HistogramValues&>(out) = histogram_.values();
  out.phase = phase;
  ReceivePhaseCounters* sets[] = {&out.succeeded_counters, &out.failed_counters, &out.cancelled_counters};
  for (std::size_t set = 0; set < 3; ++set) {
    for (std::size_t i = 0; i < std::size(COUNTER_MEMBERS); ++i) {
      sets[set]->*COUNTER_MEMBERS[i] = counters_[set].values[i].load(std::memory_order_relaxed);
    }
  }
  return out;
}

ReceivePhaseGuard::ReceivePhaseGuard(ReceivePhaseGuard&& other) noexcept
    : histogram_(std::exchange(other.histogram_, nullptr)),
      clock_(other.clock_),
      start_(other.start_),
      counters_(other.counters_),
      overflowed_(other.overflowed_) {}

ReceivePhaseGuard& ReceivePhaseGuard::operator=(ReceivePhaseGuard&& other) noexcept {
  if (this != &other) {
    if (histogram_ != nullptr) complete(PhaseOutcome::Cancelled);
    histogram_ = std::exchange(other.histogram_, nullptr);
    clock_ = other.clock_;
    start_ = other.start_;
    counters_ = other.counters_;
    overflowed_ = other.overflowed_;
  }
  return *this;
}

ReceivePhaseGuard::~ReceivePhaseGuard() {
  if (histogram_ != nullptr) complete(PhaseOutcome::Cancelled);
}

void ReceivePhaseGuard::add(std::uint64_t ReceivePhaseCounters::*counter, std::uint64_t amount) {
  std::uint64_t& value = counters_.*counter;
  if (amount > std::numeric_limits<std::uint64_t>::max() - value) {
    value = std::numeric_limits<std::uint64_t>::max();
    overflowed_ = true;
  } else {
    value += amount;
  }
}

void ReceivePhaseGuard::complete(PhaseOutcome outcome) {
  PhaseMetrics* histogram = std::exchange(histogram_, nullptr);
  if (histogram == nullptr) return;
  histogram->record(outcome, micros_between(start_, clock_->now()), counters_, overflowed_);
}

}  // namespace relay_lib::metrics::receive_phases
