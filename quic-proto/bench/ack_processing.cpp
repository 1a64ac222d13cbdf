// Acknowledgement-state cost of one ACK frame with 64 ranges against 10,000 packets in
// flight: parsing the frame, the unsent-number checks, taking out the newly acknowledged
// packets, the lost-packet memory, the receiver's forgetting of acknowledged
// ACK ranges, MTU and ACK-frequency notices, in-flight accounting and the RTT sample. The
// connection core adds the controller and stream callbacks on top. The baseline erases
// the same keys from a plain std::map. Only the ACK is timed and counted for allocations;
// putting the acknowledged packets back between iterations is not.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <vector>

#include "test_support/benchmark_allocations.hpp"
#include "veltra_proto/connection/lost_packets/lost_packets.hpp"
#include "veltra_proto/connection/paths/path_data.hpp"
#include "veltra_proto/connection/spaces/ack_frequency.hpp"
#include "veltra_proto/connection/spaces/packet_number_filter.hpp"
#include "veltra_proto/connection/spaces/packet_space.hpp"

namespace veltra_proto::connection {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t IN_FLIGHT = 10'000;
constexpr std::uint64_t RANGES = 64;
constexpr std::uint64_t STRIDE = IN_FLIGHT / RANGES;  // 156
const Instant T0 = Instant(1000s);
const SocketAddress PEER{IpAddress::v4({192, 0, 2, 1}), 443};

struct FixedRandom {
  std::uint32_t next_u32() { return 0xffffffffu; }
  std::uint64_t next_u64() { return ~std::uint64_t{0}; }
};

spaces::SentPacket sent_packet(std::uint64_t number) {
  spaces::SentPacket packet;
  packet.sent_at = T0 + std::chrono::microseconds(number);
  packet.size = 1200;
  packet.ack_eliciting = true;
  if (number % 4 == 0) packet.largest_acked = number / 2;  // carried an ACK frame
  return packet;
}

// The ACK of ranges [i × 156, i × 156 + per_range) for i in 0..63, parsed from its bytes.
frame::Ack ack_frame(std::uint64_t per_range) {
  ArrayRangeSet ranges;
  for (std::uint64_t i = 0; i < RANGES; ++i) ranges.insert({i * STRIDE + 100, i * STRIDE + 100 + per_range});
  std::vector<std::uint8_t> bytes;
  frame::Ack::encode(1250, ranges, nullptr, bytes);
  auto iter = frame::Iter::make(platform::Bytes::copy_from(bytes));
  return *(*iter->next())->get_if<frame::Ack>();
}

struct AckState {
  spaces::PacketSpace space{T0};
  FixedRandom rng;
  spaces::PacketNumberFilter filter{rng};
  spaces::AckFrequencyState ack_frequency;
  paths::PathData path = paths::PathData::create(PEER, true, std::nullopt, 0, T0, TransportConfig());
  lost_packets::LostPackets lost;
  std::vector<std::pair<std::uint64_t, spaces::SentPacket>> newly_acked;

  AckState() {
    // Numbers are taken without skipping, so every range is acknowledgeable; the check
    // against the skipped number still runs for each range.
    while (space.next_packet_number < IN_FLIGHT + STRIDE) {
      const std::uint64_t number = space.take_packet_number();
      path.sent(number, sent_packet(number), space);
    }
    newly_acked.reserve(IN_FLIGHT);
  }

  // Returns the number of packets the ACK newly acknowledged.
  std::size_t on_ack(const frame::Ack& ack, Instant now) {
    if (ack.largest >= space.next_packet_number) return 0;
    auto ranges = ack.iter();
    while (auto range = ranges.next()) {
      if (!filter.verify_ack(SpaceId::Data, *range)) return 0;
    }
    const auto largest_sent = space.sent_packets.find(ack.largest);
    const Instant largest_sent_at = largest_sent == space.sent_packets.end() ? now : largest_sent->second.sent_at;

    newly_acked.clear();
    space.take_newly_acked(ack, newly_acked);
    lost_packets::SpuriousLossSummary summary;
    ranges = ack.iter();
    while (auto range = ranges.next()) summary.merge(lost.acknowledge_range(SpaceId::Data, *range, now));
    benchmark::DoNotOptimize(summary);

    for (const auto& [number, packet] : newly_acked) {
      if (packet.largest_acked) space.pending_acks.forget_through(*packet.largest_acked);
      path.mtud.on_acked(SpaceId::Data, number, packet.size);
      ack_frequency.on_request_acked(number);
      path.in_flight.remove(packet);
    }
    const Duration ack_delay = paths::peer_ack_delay(ack.delay, 3, ack_frequency.peer_ack_delay_limit(), SpaceId::Data);
    path.rtt.update(ack_delay, now - largest_sent_at);
    return newly_acked.size();
  }

  void put_back() {
    for (const auto& [number, packet] : newly_acked) path.sent(number, sent_packet(number), space);
  }
};

void BM_AckFrame64Ranges(benchmark::State& state) {
  const auto per_range = static_cast<std::uint64_t>(state.range(0));
  const frame::Ack ack = ack_frame(per_range);
  AckState acks;
  std::uint64_t allocations = 0;
  std::size_t acked = 0;
  for (auto _ : state) {
    const auto before = test_support::allocations_on_this_thread();
    const auto start = std::chrono::steady_clock::now();
    acked = acks.on_ack(ack, T0 + 50ms);
    const auto stop = std::chrono::steady_clock::now();
    allocations += test_support::allocations_on_this_thread() - before;
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    acks.put_back();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["acked_per_ack"] = static_cast<double>(acked);
  state.counters["allocs_per_ack"] = static_cast<double>(allocations) / iterations;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(acked));
}
BENCHMARK(BM_AckFrame64Ranges)->Arg(1)->Arg(20)->Arg(150)->UseManualTime();

// The plain container doing the removals alone.
void BM_AckBaselineMapErase(benchmark::State& state) {
  const auto per_range = static_cast<std::uint64_t>(state.range(0));
  std::map<std::uint64_t, std::uint64_t> flight;
  for (std::uint64_t n = 0; n < IN_FLIGHT + STRIDE; ++n) flight.emplace(n, n);
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 0; i < RANGES; ++i) {
    for (std::uint64_t n = i * STRIDE + 100; n < i * STRIDE + 100 + per_range; ++n) keys.push_back(n);
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t key : keys) flight.erase(key);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (std::uint64_t key : keys) flight.emplace(key, key);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_AckBaselineMapErase)->Arg(1)->Arg(20)->Arg(150)->UseManualTime();

// The receiver's side: one more packet number into 64 ranges, and the ACK frame written
// from them.
void BM_PendingAcks64RangesReceiveAndWrite(benchmark::State& state) {
  spaces::PendingAcks acks;
  std::uint64_t number = 0;
  for (; acks.ranges().size() < 64; number += 2) acks.add_received(number, T0);
  std::vector<std::uint8_t> out;
  out.reserve(1200);
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    acks.add_received(number, T0);  // a new top range: the lowest is dropped
    number += 2;
    out.clear();
    frame::Ack::encode(acks.delay_since_largest(T0).count() >> 3, acks.ranges(), nullptr, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);
}
BENCHMARK(BM_PendingAcks64RangesReceiveAndWrite);

}  // namespace
}  // namespace veltra_proto::connection
