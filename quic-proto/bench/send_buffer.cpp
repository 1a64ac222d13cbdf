// Send-side cost per 1,200-byte packet of one stream: the application's write (one copy
// into a shared buffer), the range for the frame, copying the frame's bytes into the
// packet, and the acknowledgement of the packet sent 32 packets earlier; one packet in 50
// is declared lost instead and its range is sent again. The baseline keeps the same bytes
// as plain vectors in a std::deque and copies them into the packet.
//
// BM_SendBufferFullWindow copies each packet from the far end of a buffer the application
// filled as deep as the default send window lets it, as a bulk sender's stream is at every
// packet, with the prefetch of the next packets' data (1) and without it (0).

#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include "test_support/benchmark_allocations.hpp"
#include "veltra_proto/connection/streams/send.hpp"

namespace veltra_proto::connection::streams {
namespace {

constexpr std::size_t PACKET = 1'200;
constexpr std::size_t IN_FLIGHT = 32;
constexpr std::size_t LOSS_EVERY = 50;

void BM_SendBufferPerPacket(benchmark::State& state) {
  const std::vector<std::uint8_t> data(PACKET, 0x42);
  Send send(UINT64_MAX >> 2);
  std::deque<Range> in_flight;
  std::vector<std::uint8_t> packet;
  packet.reserve(1'500);
  std::uint64_t count = 0;
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    ByteSlice source(data);
    (void)send.write(source, PACKET);
    // A lost range goes out first, in a packet of its own.
    do {
      packet.clear();
      const TransmitRange frame = send.pending().poll_transmit(PACKET + 8);
      send.pending().copy_range(frame.range, packet);
      benchmark::DoNotOptimize(packet.data());
      in_flight.push_back(frame.range);
    } while (send.pending().has_unsent());
    while (in_flight.size() > IN_FLIGHT) {
      const Range oldest = in_flight.front();
      in_flight.pop_front();
      if (++count % LOSS_EVERY == 0) {
        send.pending().retransmit(oldest);
      } else {
        send.pending().ack(oldest);
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PACKET));
  state.counters["allocs_per_packet"] = test_support::allocations_per_iteration(state, before);
  state.counters["buffered_segments"] = static_cast<double>(send.pending().segments());
}
BENCHMARK(BM_SendBufferPerPacket);

void BM_SendBufferBaselineDeque(benchmark::State& state) {
  const std::vector<std::uint8_t> data(PACKET, 0x42);
  std::deque<std::vector<std::uint8_t>> unacked;
  std::vector<std::uint8_t> packet;
  packet.reserve(1'500);
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    unacked.emplace_back(data.begin(), data.end());
    packet.assign(unacked.back().begin(), unacked.back().end());
    benchmark::DoNotOptimize(packet.data());
    if (unacked.size() > IN_FLIGHT) unacked.pop_front();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PACKET));
  state.counters["allocs_per_packet"] = test_support::allocations_per_iteration(state, before);
}
BENCHMARK(BM_SendBufferBaselineDeque);

void BM_SendBufferFullWindow(benchmark::State& state) {
  constexpr std::size_t WINDOW = 10'000'000;
  constexpr std::size_t WRITE = 64 * 1024;
  const bool prefetch = state.range(0) != 0;
  const std::vector<std::uint8_t> data(WRITE, 0x42);
  SendChunkPool pool;
  Send send(UINT64_MAX >> 2);
  std::size_t buffered = 0;
  std::vector<std::uint8_t> packet;
  packet.reserve(1'500);
  for (auto _ : state) {
    // The application tops the buffer up to the window in writes of its own size.
    while (buffered + WRITE <= WINDOW) {
      ByteSlice source(data, &pool);
      buffered += send.write(source, WRITE)->bytes;
    }
    packet.clear();
    const TransmitRange frame = send.pending().poll_transmit(PACKET + 8);
    send.pending().copy_range(frame.range, packet);
    if (prefetch) send.pending().prefetch_after(frame.range.end);
    benchmark::DoNotOptimize(packet.data());
    send.pending().ack(frame.range);
    buffered -= frame.range.length();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PACKET));
}
BENCHMARK(BM_SendBufferFullWindow)->Arg(0)->Arg(1);

}  // namespace
}  // namespace veltra_proto::connection::streams
