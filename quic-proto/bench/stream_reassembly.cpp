// Reassembly of 1 MiB arriving in 1,200-byte STREAM frames, each a slice of its own
// 1,252-byte datagram payload, read as soon as it is readable: in order, and with 10 % of
// the frames arriving three places late. The baseline does the same reordering with a
// plain std::map from offset to slice. Datagrams are built once, outside the timing.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "test_support/benchmark_allocations.hpp"
#include "veltra_proto/connection/streams/assembler.hpp"

namespace veltra_proto::connection::streams {
namespace {

constexpr std::size_t TOTAL = 1 << 20;
constexpr std::size_t SEGMENT = 1'200;
constexpr std::size_t OVERHEAD = 52;

struct Segment {
  std::uint64_t offset;
  Bytes bytes;
};

// Arg 0: in order; arg 10: every tenth frame is delayed by three.
std::vector<Segment> arrival_order(int reordered_percent) {
  std::vector<Segment> segments;
  for (std::uint64_t offset = 0; offset < TOTAL; offset += SEGMENT) {
    const std::size_t length = std::min<std::size_t>(SEGMENT, TOTAL - offset);
    std::vector<std::uint8_t> datagram(OVERHEAD + length, static_cast<std::uint8_t>(offset));
    segments.push_back({offset, *Bytes::from_vector(std::move(datagram)).slice(OVERHEAD, length)});
  }
  if (reordered_percent > 0) {
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 3 < segments.size(); ++i) {
      if (rng() % 100 < static_cast<std::uint64_t>(reordered_percent)) {
        std::rotate(segments.begin() + static_cast<std::ptrdiff_t>(i),
                    segments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    segments.begin() + static_cast<std::ptrdiff_t>(i) + 4);
        i += 3;
      }
    }
  }
  return segments;
}

void report(benchmark::State& state, std::size_t segments, std::uint64_t before) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TOTAL));
  state.counters["allocs_per_segment"] =
      test_support::allocations_per_iteration(state, before) / static_cast<double>(segments);
}

void BM_Reassembly(benchmark::State& state) {
  const auto segments = arrival_order(static_cast<int>(state.range(0)));
  // One assembler for the whole run, reset between transfers as a recycled stream record is.
  Assembler assembler;
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    std::size_t read = 0;
    for (const Segment& s : segments) {
      if (assembler.insert(s.offset, s.bytes, OVERHEAD + s.bytes.size())) state.SkipWithError("refused");
      while (auto chunk = assembler.read(SIZE_MAX, true)) read += chunk->bytes.size();
    }
    if (read != TOTAL) state.SkipWithError("short read");
    assembler.reinitialize();
  }
  report(state, segments.size(), before);
}
BENCHMARK(BM_Reassembly)->Arg(0)->Arg(10);

void BM_ReassemblyBaselineMap(benchmark::State& state) {
  const auto segments = arrival_order(static_cast<int>(state.range(0)));
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    std::map<std::uint64_t, Bytes> pending;
    std::uint64_t next = 0;
    for (const Segment& s : segments) {
      pending.emplace(s.offset, s.bytes);
      for (auto it = pending.begin(); it != pending.end() && it->first == next; it = pending.erase(it)) {
        next += it->second.size();
        benchmark::DoNotOptimize(it->second.data());
      }
    }
    if (next != TOTAL) state.SkipWithError("short read");
  }
  report(state, segments.size(), before);
}
BENCHMARK(BM_ReassemblyBaselineMap)->Arg(0)->Arg(10);

}  // namespace
}  // namespace veltra_proto::connection::streams
