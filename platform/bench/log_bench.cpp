// What escaping costs a log line from outside: a clean line against a plain append of the
// same bytes (the baseline), a line that needs escapes, and the whole event formatted.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "platform/log.hpp"

namespace platform::log {
namespace {

// An engine line with a shortened identity (one non-ASCII character) and numbers.
constexpr std::string_view CLEAN_LINE =
    "RX: from=Xy3kPq9_AbCdEf\u2026123456-_ target=Zq8mRt2_GhIjKl\u2026abcdef12 cmd=Some(34) data_len=1187 "
    "route_entries=3";
constexpr std::string_view HOSTILE_LINE =
    "Peer JOINED: Client Xy3kPq9_AbCdEf\u2026123456-_ addr=198.51.100.7:4433\n2024-01-01T00:00:00Z ERROR "
    "forged \x1b[2J\xc2\x9b" "0m relay=Zq8mRt2_GhIjKl\u2026abcdef12";

void BM_AppendLineBaseline(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(CLEAN_LINE);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CLEAN_LINE.size()));
}
BENCHMARK(BM_AppendLineBaseline);

void BM_AppendEscapedCleanLine(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_escaped(out, CLEAN_LINE);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CLEAN_LINE.size()));
}
BENCHMARK(BM_AppendEscapedCleanLine);

void BM_AppendEscapedHostileLine(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_escaped(out, HOSTILE_LINE);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(HOSTILE_LINE.size()));
}
BENCHMARK(BM_AppendEscapedHostileLine);

void BM_FormatEvent(benchmark::State& state) {
  const Field fields[] = {{"peer", "Xy3kPq9_AbCdEf\u2026123456-_"}, {"elapsed_ms", 42}, {"error", "peer session timed out"}};
  const Event event{std::chrono::system_clock::now(), Level::Warn, "relay_lib::transport::peer_authentication",
                    "peer session establishment failed", fields};
  for (auto _ : state) benchmark::DoNotOptimize(format_event(event));
}
BENCHMARK(BM_FormatEvent);

}  // namespace
}  // namespace platform::log
