#pragma once
// Gives the memory a burst freed back to the system once the process has gone quiet. glibc
// keeps what its arenas free for the next allocations; after a burst of connections that
// is tens of megabytes that a host running for weeks would hold for nothing. A thread of its
// own samples the process's CPU time and resident size, and when the process has been
// quiet for a while and its resident size has grown by a margin since the last trim, it
// calls malloc_trim. Nothing of it runs on a packet's path: a sample is two system calls,
// and a trim, which holds each heap's lock while it hands that heap's free pages back (a
// second or more for 90 MB on a virtual machine), runs only while the process is quiet.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/clock.hpp"

namespace platform::memory_trim {

struct TrimSettings {
  std::chrono::milliseconds sample_interval{1'000};
  // Quiet: no sampling interval of this long used more than `quiet_cpu_share` of one core.
  std::chrono::milliseconds quiet_while{5'000};
  double quiet_cpu_share = 0.05;
  // Growth of the resident size since the last trim (or the start) worth a trim: about an
  // eighth of what a host holds once trimmed.
  std::size_t margin_bytes = 4u << 20;
};

struct ProcessSample {
  Instant time;
  Duration cpu;  // the process's CPU time so far, every thread's
  std::size_t resident_bytes = 0;
};

// The calling process's sample now.
ProcessSample sample_process();

// When to trim, from samples: pure, so that it runs on a virtual clock.
class TrimDecision {
 public:
  explicit TrimDecision(const TrimSettings& settings) : settings_(settings) {}

  // Whether to trim after this sample; samples come in time order.
  bool trim_now(const ProcessSample& sample);
  // What a trim left.
  void trimmed(const ProcessSample& after);

 private:
  TrimSettings settings_;
  std::optional<ProcessSample> previous_;
  Instant busy_at_{};            // the end of the last interval that was not quiet
  std::size_t floor_bytes_ = 0;  // the lowest resident size since the last trim
};

// The trimming thread: runs from construction to destruction.
class MemoryTrimmer {
 public:
  explicit MemoryTrimmer(const TrimSettings& settings = {});
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;
  ~MemoryTrimmer();

  // The samples taken and the trims made so far.
  std::uint64_t samples() const;
  std::uint64_t trims() const;

 private:
  void run(std::stop_token stop);

  TrimSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::uint64_t samples_ = 0;  // under mutex_
  std::uint64_t trims_ = 0;    // under mutex_
  std::jthread thread_;      // last: it starts once everything above exists
};

}  // namespace platform::memory_trim
