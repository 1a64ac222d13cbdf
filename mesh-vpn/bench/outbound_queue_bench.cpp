// The outbound queue on its hot path: one packet in, selected into a batch and retired, at
// 1, 100 and 1,000 flows (spread over 16 targets where there are that many), against a plain
// FIFO of the same packets (std::deque push and pop) as the baseline. Goal: no allocation per
// packet once the queue runs (packet buffers are recycled, as a pump's would be).
//
// CoDel under 2x overload: one flow offered at twice what a simulated link drains, for 10 s
// on a hand-moved clock; the sojourn of delivered packets (median, 99th percentile, maximum)
// against the same run through a drop-tail FIFO of the queue's 512 slots.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "service/sender/queue.hpp"
#include "test_support/paired_benchmark.hpp"

namespace outbound_queue_bench {

using namespace mesh_vpn::service::sender;
using namespace std::chrono_literals;

mesh_vpn::packet::queue_flow::QueueFlow flow(std::uint16_t port) {
  return {.source = platform::net::IpAddr::v4(192, 168, 1, 20),
          .destination = platform::net::IpAddr::v4(10, 77, 0, 5),
          .protocol = 6,
          .ports = mesh_vpn::packet::queue_flow::PortPair{port, 443}};
}

std::vector<std::uint8_t> packet_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0);
  bytes[0] = 0x45;
  return bytes;
}

struct Pipeline {
  platform::ManualClock clock;
  relay_lib::metrics::RelayMetrics metrics{clock, false};
  std::shared_ptr<mesh_vpn::telemetry::Telemetry> telemetry = mesh_vpn::telemetry::Telemetry::create(clock);
  std::shared_ptr<OutboundQueue> queue = OutboundQueue::create(1500, clock, metrics).value();
  std::vector<Target> targets;
  std::vector<std::vector<std::uint8_t>> spare;  // recycled packet buffers
  std::size_t flows;
  std::size_t next_flow = 0;
  std::size_t ours_calls = 0;      // each side drains after its own 32nd packet
  std::size_t baseline_calls = 0;
  std::deque<OutboundPacket> fifo;

  explicit Pipeline(std::size_t flow_count) : flows(flow_count) {
    for (std::size_t t = 0; t < std::min<std::size_t>(flow_count, 16); ++t) {
      targets.push_back(std::make_shared<const std::string>("device-" + std::to_string(t)));
    }
    for (int i = 0; i < 600; ++i) spare.push_back(packet_bytes(1200));
    spare.reserve(1200);
  }

  OutboundPacket next_packet() {
    const std::size_t f = next_flow++ % flows;
    std::vector<std::uint8_t> data = std::move(spare.back());
    spare.pop_back();
    return OutboundPacket{.data = std::move(data),
                          .enqueued_at = clock.now(),
                          .target = targets[f % targets.size()],
                          .authorization = std::nullopt,
                          .flow = flow(static_cast<std::uint16_t>(f)),
                          .dns = false};
  }

  // One packet in; every 32 packets, batches out until none and retired as sent.
  void ours() {
    benchmark::DoNotOptimize(queue->enqueue(next_packet()));
    if (++ours_calls % 32 != 0) return;
    for (;;) {
      auto batch = queue->select(0, telemetry);
      if (!batch) break;
      for (auto& packet : batch->packets()) spare.push_back(std::move(packet));
      batch->mark_sent();
    }
  }

  void baseline() {
    fifo.push_back(next_packet());
    if (++baseline_calls % 32 != 0) return;
    while (!fifo.empty()) {
      spare.push_back(std::move(fifo.front().data));
      fifo.pop_front();
    }
  }
};

void BM_EnqueueSelectRetire(benchmark::State& state) {
  Pipeline pipeline(static_cast<std::size_t>(state.range(0)));
  // Warm up: every flow has had its bucket and every buffer its round.
  for (int i = 0; i < 4096; ++i) pipeline.ours();
  for (int i = 0; i < 4096; ++i) pipeline.baseline();
  test_support::run_paired(state, [&] { pipeline.ours(); }, [&] { pipeline.baseline(); }, 1200);
  state.counters["flows"] = static_cast<double>(state.range(0));
  state.counters["overlimit_drops"] = static_cast<double>(pipeline.queue->snapshot().overlimit_drops);
}
BENCHMARK(BM_EnqueueSelectRetire)->Arg(1)->Arg(100)->Arg(1000);

struct Sojourns {
  std::vector<double> milliseconds;
  std::uint64_t dropped = 0;

  double percentile(double p) {
    if (milliseconds.empty()) return 0;
    std::sort(milliseconds.begin(), milliseconds.end());
    return milliseconds[static_cast<std::size_t>(p * static_cast<double>(milliseconds.size() - 1))];
  }
};

// 2 packets of 500 bytes offered per ms; the link drains 500 bytes per ms, one batch at a
// time. Sojourn: from the offer until the batch holding the packet is selected.
constexpr int OVERLOAD_TICKS = 10'000;

Sojourns codel_run() {
  Pipeline pipeline(1);
  Sojourns result;
  std::optional<SelectedBatch> on_link;
  platform::Instant link_free{};
  std::vector<platform::Instant> offered_at(2 * OVERLOAD_TICKS + 2);
  std::uint64_t id = 0;
  for (int tick = 0; tick < OVERLOAD_TICKS; ++tick) {
    pipeline.clock.advance(1ms);
    for (int i = 0; i < 2; ++i) {
      OutboundPacket packet{.data = packet_bytes(500),
                            .enqueued_at = pipeline.clock.now(),
                            .target = pipeline.targets[0],
                            .authorization = std::nullopt,
                            .flow = flow(1)};
      std::memcpy(packet.data.data() + 12, &id, sizeof id);
      offered_at[id++] = pipeline.clock.now();
      pipeline.queue->enqueue(std::move(packet));
    }
    if (on_link && pipeline.clock.now() >= link_free) {
      on_link->mark_sent();
      on_link.reset();
    }
    if (!on_link) {
      on_link = pipeline.queue->select(0, pipeline.telemetry);
      if (on_link) {
        link_free = pipeline.clock.now() + on_link->packet_count() * 1ms;
        for (const auto& packet : on_link->packets()) {
          std::uint64_t packet_id = 0;
          std::memcpy(&packet_id, packet.data() + 12, sizeof packet_id);
          result.milliseconds.push_back(
              std::chrono::duration<double, std::milli>(pipeline.clock.now() - offered_at[packet_id]).count());
        }
      }
    }
  }
  const auto snapshot = pipeline.queue->snapshot();
  result.dropped = snapshot.codel_drops + snapshot.overlimit_drops;
  return result;
}

Sojourns drop_tail_run() {
  Sojourns result;
  std::deque<platform::Instant> fifo;
  platform::Instant now{};
  platform::Instant link_free{};
  for (int tick = 0; tick < OVERLOAD_TICKS; ++tick) {
    now += 1ms;
    for (int i = 0; i < 2; ++i) {
      if (fifo.size() < SLOT_COUNT) {
        fifo.push_back(now);
      } else {
        ++result.dropped;
      }
    }
    if (now >= link_free && !fifo.empty()) {
      const std::size_t count = std::min<std::size_t>(32, fifo.size());
      for (std::size_t i = 0; i < count; ++i) {
        result.milliseconds.push_back(std::chrono::duration<double, std::milli>(now - fifo.front()).count());
        fifo.pop_front();
      }
      link_free = now + count * 1ms;
    }
  }
  return result;
}

void BM_CoDelSojournAtTwiceTheDrainRate(benchmark::State& state) {
  Sojourns codel;
  Sojourns drop_tail;
  for (auto _ : state) {
    codel = codel_run();
    drop_tail = drop_tail_run();
  }
  state.counters["codel_p50_ms"] = codel.percentile(0.5);
  state.counters["codel_p99_ms"] = codel.percentile(0.99);
  state.counters["codel_max_ms"] = codel.percentile(1.0);
  state.counters["codel_dropped"] = static_cast<double>(codel.dropped);
  state.counters["drop_tail_p50_ms"] = drop_tail.percentile(0.5);
  state.counters["drop_tail_p99_ms"] = drop_tail.percentile(0.99);
  state.counters["drop_tail_dropped"] = static_cast<double>(drop_tail.dropped);
  state.counters["p50_ratio"] = codel.percentile(0.5) / drop_tail.percentile(0.5);
}
BENCHMARK(BM_CoDelSojournAtTwiceTheDrainRate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace outbound_queue_bench
