// The trim after a burst: when to trim, on a virtual clock, and the thread that does it in
// this very process.

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory_trim.hpp"

// glibc's own allocator, whatever the build puts behind malloc.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);

namespace memory_trim_test {

using namespace std::chrono_literals;
using platform::memory_trim::MemoryTrimmer;
using platform::memory_trim::ProcessSample;
using platform::memory_trim::TrimDecision;
using platform::memory_trim::TrimSettings;

// `seconds` samples one second apart, each interval using `cpu_share` of a core, the
// resident size `resident_mb` (what a trim left, for the rest of the phase, once one came)
// and the heap in use `heap_mb`, which is read as the trimming thread reads it: only after a
// quiet interval.
struct Phase {
  int seconds;
  double cpu_share;
  double resident_mb;
  double heap_mb = 7;
};

struct Case {
  const char* name;
  std::vector<Phase> phases;
  double after_trim_mb;
  std::vector<int> trims_at;  // the seconds of the samples after which it trims
};

std::size_t bytes(double megabytes) { return static_cast<std::size_t>(megabytes * 1e6); }

// The settings the host runs with: a sample a second, quiet after 5 s under 5 % of a core,
// a margin of 4 MiB (4.19 MB), and a heap that stays within 1 MiB (1.05 MB) for 2 s.
TEST(MemoryTrimDecision, TrimsOnceABurstIsOverAndItsMemoryIsFree) {
  const std::vector<Case> cases = {
      {"a burst, then quiet", {{1, 0, 20}, {10, 0.8, 90}, {20, 0.01, 90}}, 25, {15}},
      {"quiet without growth", {{1, 0, 20}, {60, 0.01, 24}}, 25, {}},
      {"short busy intervals start the quiet while again",
       {{1, 0, 20}, {5, 0.8, 60}, {3, 0.01, 60}, {1, 0.5, 60}, {4, 0.01, 60}, {1, 0.5, 60}, {10, 0.01, 60}},
       25,
       {19}},
      {"growth by the margin after a trim, then another",
       {{1, 0, 20}, {5, 0.8, 60}, {10, 0.01, 60}, {10, 0.01, 29}, {10, 0.01, 30}},
       25,
       {10, 26}},
      // A trim holds the heaps' locks for long: never while the process works.
      {"never quiet: never a trim", {{1, 0, 20}, {3600, 0.8, 90}}, 25, {}},
      {"a fall of the resident size lowers the mark growth is measured from",
       {{1, 0, 40}, {10, 0.01, 30}, {5, 0.8, 35}, {10, 0.01, 35}},
       30,
       {20}},
      // Connections that outlived the quiet while (TIME-WAIT) free their buffers after the
      // trim: once the heap has fallen by the margin and stays, a second trim.
      {"the burst's last connections go after the trim",
       {{1, 0, 20}, {5, 0.8, 60, 30}, {10, 0.01, 60, 30}, {1, 0.01, 25, 20}, {1, 0.01, 25, 14}, {1, 0.01, 25, 8},
        {10, 0.01, 25, 7}},
       25,
       {10, 20}},
      {"a heap that falls by less than the margin", {{1, 0, 20}, {5, 0.8, 60, 30}, {10, 0.01, 60, 30}, {10, 0.01, 25, 27}},
       25,
       {10}},
  };
  for (const Case& test : cases) {
    TrimDecision decision{TrimSettings{}};
    const platform::Instant start{};
    std::vector<int> trims_at;
    int second = 0;
    platform::Duration cpu{};
    for (const Phase& phase : test.phases) {
      double resident_mb = phase.resident_mb;
      for (int i = 0; i < phase.seconds; ++i, ++second) {
        if (second > 0) cpu += std::chrono::duration_cast<platform::Duration>(phase.cpu_share * 1s);
        ProcessSample sample{start + second * 1s, cpu, bytes(resident_mb), std::nullopt};
        if (decision.quiet_interval(sample)) sample.heap_in_use_bytes = bytes(phase.heap_mb);
        if (!decision.trim_now(sample)) continue;
        trims_at.push_back(second);
        resident_mb = test.after_trim_mb;
        decision.trimmed({sample.time, cpu, bytes(resident_mb), bytes(phase.heap_mb)});
      }
    }
    EXPECT_EQ(trims_at, test.trims_at) << test.name;
  }
}

// A burst on glibc's own heap: blocks written through, then every block freed but the last
// of each run. Freed in order and all of them, they would join the heap's free top, which
// free() hands back to the system at once, leaving nothing to trim; pinned between live
// blocks, only a trim gives them back. glibc's heap is taken directly because the sanitizers
// put an allocator of their own behind malloc, which malloc_trim never reaches; the host
// runs on glibc's.
class PinnedBurst {
 public:
  static constexpr std::size_t BLOCK_BYTES = 16 << 10;
  static constexpr std::size_t BLOCKS = 4096;  // 64 MiB
  static constexpr std::size_t RUN = 16;
  static constexpr std::size_t FREED_BYTES = BLOCKS / RUN * (RUN - 1) * BLOCK_BYTES;  // 60 MiB

  PinnedBurst() : blocks_(BLOCKS) {
    for (void*& block : blocks_) {
      block = ::__libc_malloc(BLOCK_BYTES);
      if (block == nullptr) std::abort();
      std::memset(block, 0x5a, BLOCK_BYTES);
      asm volatile("" : : "r"(block) : "memory");
    }
    peak_bytes_ = resident_bytes();
    for (std::size_t i = 0; i < BLOCKS; ++i) {
      if (i % RUN == RUN - 1) continue;
      ::__libc_free(blocks_[i]);
      blocks_[i] = nullptr;
    }
  }
  PinnedBurst(const PinnedBurst&) = delete;
  PinnedBurst& operator=(const PinnedBurst&) = delete;
  ~PinnedBurst() {
    for (void* block : blocks_) ::__libc_free(block);
  }

  static std::size_t resident_bytes() { return platform::memory_trim::sample_process().resident_bytes; }
  // The resident size with every block of the burst live.
  std::size_t peak_bytes() const { return peak_bytes_; }

 private:
  std::vector<void*> blocks_;
  std::size_t peak_bytes_ = 0;
};

// The thread samples this process and, once what it allocated and freed has made it grow and
// it has gone quiet, gives back what the burst freed: the resident size falls by most of it.
TEST(MemoryTrimmer, TrimsThisProcessAfterABurst) {
  {
    // Without a trim the burst's freed blocks stay resident: what the trimmer shows below is
    // its own work.
    const PinnedBurst burst;
    ASSERT_GT(PinnedBurst::resident_bytes() + PinnedBurst::FREED_BYTES / 4, burst.peak_bytes());
  }
  // What the check above and earlier tests left free goes back, so that the burst below makes
  // the process grow.
  ::malloc_trim(0);
  const MemoryTrimmer trimmer(TrimSettings{.sample_interval = 10ms,
                                           .quiet_while = 50ms,
                                           .quiet_cpu_share = 0.5,
                                           .margin_bytes = 1 << 20});
  const auto bound = std::chrono::steady_clock::now() + 60s;
  // Growth is measured from the first sample.
  while (trimmer.samples() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  ASSERT_GT(trimmer.samples(), 0u);
  const PinnedBurst burst;
  // How often is the decision's matter (a loaded machine can make the burst itself look
  // quiet at these short intervals, and a trim during the burst gives back only part): here,
  // that the thread's trims give back what the burst freed.
  constexpr std::size_t GIVEN_BACK = PinnedBurst::FREED_BYTES * 3 / 4;
  const auto given_back = [&] {
    return trimmer.trims() > 0 && PinnedBurst::resident_bytes() + GIVEN_BACK <= burst.peak_bytes();
  };
  while (!given_back() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  EXPECT_LE(PinnedBurst::resident_bytes() + GIVEN_BACK, burst.peak_bytes())
      << "resident " << PinnedBurst::resident_bytes() / 1e6 << " MB, " << burst.peak_bytes() / 1e6
      << " MB with the burst live";
  EXPECT_GE(trimmer.trims(), 1u);
}

}  // namespace memory_trim_test
