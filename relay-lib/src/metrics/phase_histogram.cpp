#include "relay_lib/metrics/phase_histogram.hpp"

#include <bit>
#include <chrono>

namespace relay_lib::metrics {

std::string_view to_string(PhaseOutcome outcome) {
  switch (outcome) {
    case PhaseOutcome::Succeeded: return "Succeeded";
    case PhaseOutcome::Failed: return "Failed";
    case PhaseOutcome::Cancelled: return "Cancelled";
  }
  return "Unknown";
}

std::size_t log2_bucket(std::uint64_t micros) {
  return static_cast<std::size_t>(64 - std::countl_zero(micros));
}

std::uint64_t micros_between(platform::Instant start, platform::Instant now) {
  if (now <= start) return 0;
  // A steady-clock difference is at most 2^63 ns, so whole microseconds always fit.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  return static_cast<std::uint64_t>(micros);
}

HistogramValues HistogramValues::changes_since(const HistogramValues& earlier) const {
  HistogramValues out;
  out.succeeded = succeeded - earlier.succeeded;
  out.failed = failed - earlier.failed;
  out.cancelled = cancelled - earlier.cancelled;
  out.total_micros = total_micros - earlier.total_micros;
  out.lifetime_maximum_micros = lifetime_maximum_micros;
  for (std::size_t k = 0; k < LOG2_BUCKET_COUNT; ++k) out.log2_micros[k] = log2_micros[k] - earlier.log2_micros[k];
  out.overflowed = overflowed || earlier.overflowed;
  return out;
}

void append_debug_fields(std::string& out, const HistogramValues& values) {
  out += "succeeded: " + std::to_string(values.succeeded);
  out += ", failed: " + std::to_string(values.failed);
  out += ", cancelled: " + std::to_string(values.cancelled);
  out += ", total_micros: " + std::to_string(values.total_micros);
  out += ", lifetime_maximum_micros: " + std::to_string(values.lifetime_maximum_micros);
  out += ", log2_micros: [";
  for (std::size_t k = 0; k < LOG2_BUCKET_COUNT; ++k) {
    if (k != 0) out += ", ";
    out += std::to_string(values.log2_micros[k]);
  }
  out += "]";
}

void PhaseHistogram::record(PhaseOutcome outcome, std::uint64_t micros) {
  std::atomic<std::uint64_t>& count = outcome == PhaseOutcome::Succeeded ? succeeded_
                                      : outcome == PhaseOutcome::Failed  ? failed_
                                                                         : cancelled_;
  bool overflowed = count.fetch_add(1, std::memory_order_relaxed) + 1 == 0;
  std::uint64_t total_before = total_micros_.fetch_add(micros, std::memory_order_relaxed);
  overflowed |= total_before + micros < total_before;
  std::uint64_t maximum = lifetime_maximum_micros_.load(std::memory_order_relaxed);
  while (micros > maximum &&
         !lifetime_maximum_micros_.compare_exchange_weak(maximum, micros, std::memory_order_relaxed)) {
  }
  overflowed |= log2_micros_[log2_bucket(micros)].fetch_add(1, std::memory_order_relaxed) + 1 == 0;
  if (overflowed) mark_overflowed();
}

HistogramValues PhaseHistogram::values() const {
  HistogramValues out;
  out.succeeded = succeeded_.load(std::memory_order_relaxed);
  out.failed = failed_.load(std::memory_order_relaxed);
  out.cancelled = cancelled_.load(std::memory_order_relaxed);
  out.total_micros = total_micros_.load(std::memory_order_relaxed);
  out.lifetime_maximum_micros = lifetime_maximum_micros_.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < LOG2_BUCKET_COUNT; ++k) out.log2_micros[k] = log2_micros_[k].load(std::memory_order_relaxed);
  out.overflowed = overflowed_.load(std::memory_order_relaxed);
  return out;
}

}  // namespace relay_lib::metrics
