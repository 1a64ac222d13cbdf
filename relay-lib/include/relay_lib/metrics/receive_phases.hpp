#pragma once
// Download phase histograms, each with three sets of event counters (one per outcome),
// and the guard that times one phase and gathers its counts.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "relay_lib/metrics/phase_histogram.hpp"

namespace relay_lib::metrics::receive_phases {

enum class ReceivePhase : std::uint8_t {
  FrameCompleteToClassified = 0,
  DownloadAdmissionCommit = 1,
  VpnDataQueueResidence = 2,
  AndroidTunBatchSpan = 3,
  ClassifiedToAdmission = 4,
  DownloadPacingWait = 5,
  AcceptedStreamToFrameComplete = 6,
  FrameCapacityWait = 7,
  ReaderDispatchCapacitySaturated = 8,
  AcceptedStreamToReaderStart = 9,
};
inline constexpr std::size_t RECEIVE_PHASE_COUNT = 10;

std::string_view to_string(ReceivePhase phase);

struct ReceivePhaseCounters {
  std::uint64_t frames = 0;
  std::uint64_t envelopes = 0;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t rejected_messages = 0;
  std::uint64_t legacy_messages = 0;
  std::uint64_t data_queue_items = 0;
  std::uint64_t tun_writers = 0;
  std::uint64_t ip_packets = 0;
  std::uint64_t ip_bytes = 0;
  std::uint64_t write_attempts = 0;
  std::uint64_t would_blocks = 0;

  friend bool operator==(const ReceivePhaseCounters&, const ReceivePhaseCounters&) = default;
};

struct ReceivePhaseSnapshot : HistogramValues {
  ReceivePhase phase = ReceivePhase::FrameCompleteToClassified;
  ReceivePhaseCounters succeeded_counters;
  ReceivePhaseCounters failed_counters;
  ReceivePhaseCounters cancelled_counters;

  ReceivePhaseSnapshot changes_since(const ReceivePhaseSnapshot& earlier) const;

  friend bool operator==(const ReceivePhaseSnapshot&, const ReceivePhaseSnapshot&) = default;
};

std::string to_string(const ReceivePhaseSnapshot& snapshot);

class PhaseMetrics {
 public:
  // Records one finished phase with the counters its guard gathered; a guard that
  // overflowed marks the histogram.
  void record(PhaseOutcome outcome, std::uint64_t micros, const ReceivePhaseCounters& counters,
              bool counters_overflowed);
  ReceivePhaseSnapshot snapshot(ReceivePhase phase) const;

 private:
  struct AtomicCounters {
    std::array<std::atomic<std::uint64_t>, 11> values{};
  };

  PhaseHistogram histogram_;
  std::array<AtomicCounters, 3> counters_;  // by outcome
};

class ReceivePhaseGuard {
 public:
  ReceivePhaseGuard(PhaseMetrics& histogram, const platform::Clock& clock, platform::Instant start)
      : histogram_(&histogram), clock_(&clock), start_(start) {}
  ReceivePhaseGuard(ReceivePhaseGuard&& other) noexcept;
  ReceivePhaseGuard& operator=(ReceivePhaseGuard&& other) noexcept;
  ReceivePhaseGuard(const ReceivePhaseGuard&) = delete;
  ReceivePhaseGuard& operator=(const ReceivePhaseGuard&) = delete;
  ~ReceivePhaseGuard();

  // Adds to one counter, saturating; a saturated counter marks the guard as overflowed.
  //   guard.add(&ReceivePhaseCounters::frames, 1);
  void add(std::uint64_t ReceivePhaseCounters::*counter, std::uint64_t amount);
  const ReceivePhaseCounters& counters() const { return counters_; }
  bool overflowed() const { return overflowed_; }

  void succeed() { complete(PhaseOutcome::Succeeded); }
  void fail() { complete(PhaseOutcome::Failed); }
  // Records with the given outcome; the guard is spent afterwards.
  void complete(PhaseOutcome outcome);

 private:
  PhaseMetrics* histogram_ = nullptr;  // null once spent
  const platform::Clock* clock_ = nullptr;
  platform::Instant start_;
  ReceivePhaseCounters counters_;
  bool overflowed_ = false;
};

}  // namespace relay_lib::metrics::receive_phases
