// Decoding a 1,200-byte packet payload full of STREAM and ACK frames: packets per second
// and allocations per packet (goal: none; frame data are views of the payload).

#include <benchmark/benchmark.h>

#include "test_support/allocation_counter.hpp"
#include "veltra_proto/frame/frame.hpp"

namespace veltra_proto::frame {
namespace {

platform::Bytes payload_of_stream_and_ack_frames() {
  std::vector<std::uint8_t> out;
  ArrayRangeSet acked;
  for (std::uint64_t pn = 1000; pn < 1100; pn += 10) acked.insert({pn, pn + 7});
  std::vector<std::uint8_t> data(90, 0xab);
  std::uint64_t offset = 1 << 20;
  for (StreamId id(0); out.size() + 120 < 1200; id = StreamId(id.value() + 4)) {
    if (out.size() % 3 == 0) Ack::encode(25, acked, nullptr, out);
    StreamMeta{id, {offset, offset + data.size()}, false}.encode(true, out);
    out.insert(out.end(), data.begin(), data.end());
    offset += data.size();
  }
  StreamMeta last{StreamId(400), {offset, offset + (1200 - out.size() - 8)}, true};
  std::vector<std::uint8_t> header;
  last.encode(false, header);
  out.insert(out.end(), header.begin(), header.end());
  out.resize(1200, 0xcd);
  return platform::Bytes::from_vector(std::move(out));
}

void BM_decode_stream_and_ack_frames(benchmark::State& state) {
  const platform::Bytes payload = payload_of_stream_and_ack_frames();
  std::size_t frames = 0, acked_ranges = 0, stream_bytes = 0;
  const std::uint64_t before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    auto iter = Iter::make(payload);
    while (auto item = iter->next()) {
      if (!*item) std::abort();
      ++frames;
      if (const Stream* s = (*item)->get_if<Stream>()) {
        stream_bytes += s->data.size();
      } else if (const Ack* a = (*item)->get_if<Ack>()) {
        auto ranges = a->iter();
        while (ranges.next()) ++acked_ranges;
      }
    }
  }
  const std::uint64_t allocations = test_support::allocations_on_this_thread() - before;
  const double packets = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["packets_per_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / packets;
  state.counters["frames_per_packet"] = static_cast<double>(frames) / packets;
  state.counters["ack_ranges_per_packet"] = static_cast<double>(acked_ranges) / packets;
  benchmark::DoNotOptimize(stream_bytes);
}

BENCHMARK(BM_decode_stream_and_ack_frames);

}  // namespace
}  // namespace veltra_proto::frame
