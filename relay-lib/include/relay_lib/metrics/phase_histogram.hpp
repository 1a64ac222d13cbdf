#pragma once
// The latency histogram shared by the send- and receive-phase metrics: counts by outcome,
// the sum and the largest duration, and 65 power-of-two buckets of microseconds. Every
// update is one atomic operation; a histogram is never locked.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace relay_lib::metrics {

enum class PhaseOutcome : std::uint8_t { Succeeded = 0, Failed = 1, Cancelled = 2 };

std::string_view to_string(PhaseOutcome outcome);

inline constexpr std::size_t LOG2_BUCKET_COUNT = 65;

// Bucket 0 holds 0 µs; bucket k holds 2^(k-1) <= d < 2^k µs.
std::size_t log2_bucket(std::uint64_t micros);

// Whole microseconds from start to now; an instant in the future counts as 0.
std::uint64_t micros_between(platform::Instant start, platform::Instant now);

// The values of one histogram copied out with individual loads (not a consistent cut).
struct HistogramValues {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t total_micros = 0;
  std::uint64_t lifetime_maximum_micros = 0;
  std::array<std::uint64_t, LOG2_BUCKET_COUNT> log2_micros{};
  bool overflowed = false;

  // Counts, sum and buckets are differences (wrapping); the maximum is this one's;
  // overflowed is set when either side has it.
  HistogramValues changes_since(const HistogramValues& earlier) const;

  friend bool operator==(const HistogramValues&, const HistogramValues&) = default;
};

// Appends "succeeded: 1, failed: 0, ..., log2_micros: [...]" in member order; the caller
// appends the overflow flag after any members of its own.
void append_debug_fields(std::string& out, const HistogramValues& values);

class PhaseHistogram {
 public:
  PhaseHistogram() = default;
  PhaseHistogram(const PhaseHistogram&) = delete;
  PhaseHistogram& operator=(const PhaseHistogram&) = delete;

  void record(PhaseOutcome outcome, std::uint64_t micros);
  void mark_overflowed() { overflowed_.store(true, std::memory_order_relaxed); }
  HistogramValues values() const;

 private:
  std::atomic<std::uint64_t> succeeded_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> cancelled_{0};
  std::atomic<std::uint64_t> total_micros_{0};
  std::atomic<std::uint64_t> lifetime_maximum_micros_{0};
  std::array<std::atomic<std::uint64_t>, LOG2_BUCKET_COUNT> log2_micros_{};
  std::atomic<bool> overflowed_{false};
};

}  // namespace relay_lib::metrics
