// Cost of one acknowledgement through each controller in steady state: the packet's send,
// its acknowledgement and the end of its ACK frame. Reports allocations per iteration
// (the goal is none).

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "test_support/allocation_counter.hpp"
#include "veltra_proto/congestion/bbr3.hpp"
#include "veltra_proto/congestion/cubic.hpp"

namespace veltra_proto::congestion {
namespace {

using namespace std::chrono_literals;

// A constant flight of 100 packets, one sent per acknowledgement every 10 µs (1 ms RTT).
void run_per_ack(benchmark::State& state, std::unique_ptr<Controller> controller) {
  struct Outstanding {
    Instant sent;
    std::optional<DeliverySnapshot> snapshot;
  };
  constexpr std::size_t FLIGHT = 100;
  constexpr std::uint16_t SIZE = 1200;
  std::array<Outstanding, FLIGHT> ring;
  Instant now = Instant(1000s);
  std::uint64_t next_pn = 0;
  for (auto& slot : ring) {
    slot = {now, controller->on_packet_sent(now, SIZE, next_pn++, SpaceId::Data)};
  }
  const auto step = [&] {
    now += 10us;
    const std::uint64_t acked = next_pn - FLIGHT;
    Outstanding& slot = ring[acked % FLIGHT];
    controller->on_ack(now, slot.sent, SIZE, acked, SpaceId::Data, false, 1ms, slot.snapshot);
    controller->on_end_acks(now, (FLIGHT - 1) * SIZE, false, acked, SpaceId::Data);
    controller->on_application_ack(ApplicationAck{now, 1ms, slot.sent, now - slot.sent, acked, next_pn,
                                                  (FLIGHT - 1) * SIZE, SIZE, false});
    slot = {now, controller->on_packet_sent(now, SIZE, next_pn, SpaceId::Data)};
    controller->on_sent(now, SIZE, next_pn);
    ++next_pn;
    benchmark::DoNotOptimize(controller->window());
  };
  // Warm up past start-up so the measured loop is the steady state.
  for (int i = 0; i < 200'000; ++i) step();

  const std::uint64_t before = test_support::allocations_on_this_thread();
  for (auto _ : state) step();
  const std::uint64_t allocations = test_support::allocations_on_this_thread() - before;
  state.counters["allocs_per_ack"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_CubicPerAck(benchmark::State& state) {
  run_per_ack(state, CubicConfig::make()->build(Instant(1000s), 1200));
}
BENCHMARK(BM_CubicPerAck);

void BM_Bbr3PerAck(benchmark::State& state) {
  auto config = std::make_shared<Bbr3Config>();
  config->seed = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  run_per_ack(state, config->build(Instant(1000s), 1200));
}
BENCHMARK(BM_Bbr3PerAck);

}  // namespace
}  // namespace veltra_proto::congestion
