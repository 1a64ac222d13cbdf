/*
 * Gives freed heap memory back to the system once the process has gone quiet. A background thread
 * samples CPU time and resident memory at a fixed interval, TrimDecision compares successive
 * samples, and a positive answer leads to malloc_trim(). The state of the decision belongs to that
 * thread alone; the mutex covers the wait and the two counters that samples() and trims() read.
 */
#include "platform/memory_trim.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/log.hpp"

namespace platform::memory_trim {

namespace memory_trim_detail {

constexpr std::string_view TARGET = "platform::memory_trim";
constexpr const char* THREAD_NAME = "memory-trim";

// The second number in statm counts resident pages: 2560 pages of 4096 bytes make 10485760. A file
// that cannot be opened or read gives 0.
std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long pages_total = 0, pages_resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &pages_total, &pages_resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<std::size_t>(pages_resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace memory_trim_detail

// Leaves the heap figure empty; run() fills it in where it is wanted.
ProcessSample sample_process() {
  timespec cpu{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return {std::chrono::steady_clock::now(), std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec),
          memory_trim_detail::resident_bytes(), std::nullopt};
}

// Adds the blocks malloc mapped separately, which uordblks does not include.
std::size_t heap_in_use_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Compares with the sample before, so it must be asked before trim_now() stores this one. With a
// share of 0.01, ten seconds allow 0.1 s of CPU time. The first sample is never quiet.
bool TrimDecision::quiet_interval(const ProcessSample& sample) const {
  if (!previous_) return false;
  const auto elapsed = std::chrono::duration<double>(sample.time - previous_->time).count();
  const auto used = std::chrono::duration<double>(sample.cpu - previous_->cpu).count();
  return elapsed > 0 && used <= settings_.quiet_cpu_share * elapsed;
}

bool TrimDecision::trim_now(const ProcessSample& sample) {
  if (!previous_) {
    // The start counts as busy, and as the last trim.
    busy_at_ = sample.time;
    floor_bytes_ = sample.resident_bytes;
  }
  if (!quiet_interval(sample)) {
    busy_at_ = sample.time;
    heap_mark_.reset();
  }
  const std::optional<std::size_t> heap = sample.heap_in_use_bytes;
  // The mark stays put until the heap is more than still_bytes away from it, so slow drift adds up
  // and counts as movement too. Taking max minus min keeps the unsigned difference from wrapping.
  if (heap && (!heap_mark_ || std::max(*heap, *heap_mark_) - std::min(*heap, *heap_mark_) > settings_.still_bytes)) {
    heap_mark_ = heap;
    heap_moved_at_ = sample.time;
  }
  previous_ = sample;
  // The lowest resident size since the last trim. With a floor of 100 MB and a margin of 32 MB, a
  // quiet process is trimmed from 132 MB up.
  floor_bytes_ = std::min(floor_bytes_, sample.resident_bytes);
  if (sample.time - busy_at_ < settings_.quiet_while) return false;
  if (sample.resident_bytes >= floor_bytes_ + settings_.margin_bytes) return true;
  // What the burst's last connections freed after the trim, once the heap stays.
  return heap && heap_after_trim_ && *heap + settings_.margin_bytes <= *heap_after_trim_ &&
         sample.time - heap_moved_at_ >= settings_.still_while;
}

void TrimDecision::trimmed(const ProcessSample& after) {
  floor_bytes_ = after.resident_bytes;
  heap_after_trim_ = after.heap_in_use_bytes;
  // The trim's own CPU time is not the process's work.
  if (previous_) previous_->cpu = after.cpu;
}

// The thread starts running during construction, so the members run() uses must be declared before
// thread_.
MemoryTrimmer::MemoryTrimmer(const TrimSettings& settings)
    : settings_(settings), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

// The thread's stop ends its wait at once; the thread is joined before the members it uses go.
MemoryTrimmer::~MemoryTrimmer() = default;

std::uint64_t MemoryTrimmer::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::uint64_t MemoryTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

void MemoryTrimmer::run(std::stop_token stop) {
  namespace detail = memory_trim_detail;
  ::pthread_setname_np(::pthread_self(), detail::THREAD_NAME);
  TrimDecision decision(settings_);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The condition is never true, so the wait ends on the timeout or a stop request. The lock
      // is dropped before sampling and trimming, so readers of the counters do not wait for those.
      wake_.wait_for(lock, stop, settings_.sample_interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    ProcessSample sample = sample_process();
    // The heap is measured only in quiet intervals; a busy one clears the heap mark anyway.
    if (decision.quiet_interval(sample)) sample.heap_in_use_bytes = heap_in_use_bytes();
    const bool trim = decision.trim_now(sample);
    {
      std::lock_guard lock(mutex_);
      ++samples_;
    }
    if (!trim) continue;
    ::malloc_trim(0);
    // Sampled again so that the next decision starts from what the trim left, not from the size
    // before it.
    ProcessSample after = sample_process();
    after.heap_in_use_bytes = heap_in_use_bytes();
    decision.trimmed(after);
    {
      std::lock_guard lock(mutex_);
      ++trims_;
    }
    VLOG_DEBUG(detail::TARGET, "gave freed memory back", {"resident_mb_before", detail::megabytes(sample.resident_bytes)},
               {"resident_mb_after", detail::megabytes(after.resident_bytes)},
               {"trim_ms", std::chrono::duration<double, std::milli>(after.time - sample.time).count()});
  }
}

}  // namespace platform::memory_trim
