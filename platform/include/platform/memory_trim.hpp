#pragma once
// Gives the memory a burst freed back to the system once the process has gone quiet. glibc
// keeps what its arenas free for the next allocations; after a burst of connections that
// is tens of megabytes that a host running for weeks would hold for nothing. A thread of its
// own samples the process's CPU time and resident size each second, and its heap in use
// while it is quiet; when the process has been quiet for a while and its resident size has
// grown by a margin since the last trim, or its heap in use has since fallen by the margin
// and stays there (the burst's last connections went after the trim), it calls malloc_trim.
// Nothing of it runs on a packet's path: a busy sample is two system calls, and the heap's
// figures and a trim, which hold each heap's lock while they walk it (a trim that hands back
// 90 MB can take a second or more on a virtual machine), come only while the process is quiet.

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
  // Growth of the resident size, or fall of the heap in use, since the last trim (or the
  // start) worth a trim: about an eighth of what a host holds once trimmed.
  std::size_t margin_bytes = 4u << 20;
  // The heap in use stays: it moved by no more than this for `still_while`.
  std::size_t still_bytes = 1u << 20;
  std::chrono::milliseconds still_while{2'000};
};

struct ProcessSample {
  Instant time;
  Duration cpu;  // the process's CPU time so far, every thread's
  std::size_t resident_bytes = 0;
  std::optional<std::size_t> heap_in_use_bytes;  // read only while the process is quiet
};

// The calling process's sample now, without its heap; and glibc's heap in use.
ProcessSample sample_process();
std::size_t heap_in_use_bytes();

// When to trim, from samples: pure, so that it runs on a virtual clock.
class TrimDecision {
 public:
  explicit TrimDecision(const TrimSettings& settings) : settings_(settings) {}

  // Whether the interval up to this sample was quiet, so that its heap is to be read.
  bool quiet_interval(const ProcessSample& sample) const;
  // Whether to trim after this sample; samples come in time order.
  bool trim_now(const ProcessSample& sample);
  // What a trim left, its heap read.
  void trimmed(const ProcessSample& after);

 private:
  TrimSettings settings_;
  std::optional<ProcessSample> previous_;
  Instant busy_at_{};            // the end of the last interval that was not quiet
  std::size_t floor_bytes_ = 0;  // the lowest resident size since the last trim
  std::optional<std::size_t> heap_after_trim_;
  std::optional<std::size_t> heap_mark_;  // the heap in use when it last moved
  Instant heap_moved_at_{};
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
