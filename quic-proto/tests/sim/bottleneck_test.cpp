// Whole connections through a bottleneck: BBRv3 fills a 4 Mbit/s path with a 60 ms round
// trip without loss and without a standing queue, Cubic completes the same transfer, and
// BBRv3 uses nearly all of a 100 Mbit/s path.

#include <gtest/gtest.h>

#include <cstdio>

#include "counting_controller.hpp"
#include "sim_fixture.hpp"
#include "transfer.hpp"
#include "veltra_proto/congestion/bbr3.hpp"
#include "veltra_proto/congestion/cubic.hpp"

namespace veltra_proto::sim {
namespace sim_bottleneck_test {

struct Bottleneck {
  std::uint64_t rate = 0;  // bytes per second
  Duration one_way = 0ms;
  double queue_bdps = 2.0;

  Duration path_rtt() const { return 2 * one_way; }
  // The round trip of a full-size packet with nothing queued: the path's, plus its time on
  // the bottleneck.
  Duration base_rtt() const {
    return path_rtt() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1452.0 / static_cast<double>(rate)));
  }
  std::uint64_t bdp() const {
    return static_cast<std::uint64_t>(static_cast<double>(rate) * std::chrono::duration<double>(path_rtt()).count());
  }
};

struct Outcome {
  bool completed = false;
  bool intact = false;
  Duration transfer_time{};
  Duration min_rtt{};
  Duration smoothed_rtt{};
  // Mean of the smoothed RTT above the base RTT, sampled every 100 ms after the first 5 s.
  Duration mean_standing_queue{};
  std::uint64_t dropped = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t max_queue_bytes = 0;
  // Bytes the bottleneck delivered per second of the transfer after its first second.
  double link_use = 0.0;
};

Outcome run_through(const Bottleneck& path, std::shared_ptr<const congestion::ControllerFactory> controller,
                    std::uint64_t bytes, Duration limit) {
  auto transport = std::make_shared<TransportConfig>();
  transport->congestion_controller_factory(std::move(controller));
  const quic_sim::LinkConfig forward{.delay = path.one_way,
                                     .rate = path.rate,
                                     .queue_limit = static_cast<std::uint64_t>(path.queue_bdps * path.bdp())};
  SimPair pair(SimSetup{.seed = 3, .to_server = forward, .to_client = {.delay = path.one_way},
                     .client_transport = transport});
  Transfer transfer(bytes);
  pair.client.app = [&](Instant now, ConnectionSlot& slot) { transfer.send(now, slot); };
  pair.server.app = [&](Instant now, ConnectionSlot& slot) { transfer.receive(now, slot); };

  Outcome out;
  EXPECT_TRUE(pair.handshake());
  pair.sim.wake(pair.client_id);
  const Instant start = pair.sim.now();
  Duration queue_sum{};
  std::uint64_t samples = 0;
  std::optional<std::pair<Instant, std::uint64_t>> after_first_second;
  Instant next_sample = start + 5s;
  out.completed = pair.run_until(
      [&] {
        const Instant now = pair.sim.now();
        if (!after_first_second && now >= start + 1s) {
          after_first_second = std::pair{now, pair.link_to_server().stats().delivered_bytes};
        }
        if (now >= next_sample && !transfer.done()) {
          queue_sum += pair.client_conn().path().rtt.get() - path.base_rtt();
          ++samples;
          next_sample += 100ms;
        }
        return transfer.done();
      },
      limit);
  const auto& rtt = pair.client_conn().path().rtt;
  out.intact = transfer.intact();
  out.transfer_time = pair.sim.now() - start;
  out.min_rtt = rtt.min();
  out.smoothed_rtt = rtt.get();
  out.mean_standing_queue = samples ? queue_sum / static_cast<std::int64_t>(samples) : Duration{};
  const auto& link = pair.link_to_server().stats();
  out.dropped = link.dropped_queue;
  out.max_queue_bytes = link.max_queue_bytes;
  out.lost_packets = pair.client_conn().stats().path.lost_packets;
  if (after_first_second) {
    const double seconds = std::chrono::duration<double>(pair.sim.now() - after_first_second->first).count();
    out.link_use = static_cast<double>(link.delivered_bytes - after_first_second->second) / seconds /
                   static_cast<double>(path.rate);
  }
  std::printf("transfer %.3f s, min RTT %.1f ms, smoothed RTT %.1f ms, mean standing queue %.1f ms, "
              "queue max %llu B, dropped %llu, lost %llu, link use %.3f\n",
              std::chrono::duration<double>(out.transfer_time).count(),
              std::chrono::duration<double, std::milli>(out.min_rtt).count(),
              std::chrono::duration<double, std::milli>(out.smoothed_rtt).count(),
              std::chrono::duration<double, std::milli>(out.mean_standing_queue).count(),
              static_cast<unsigned long long>(out.max_queue_bytes), static_cast<unsigned long long>(out.dropped),
              static_cast<unsigned long long>(out.lost_packets), out.link_use);
  return out;
}

const Bottleneck SLOW{.rate = quic_sim::mbit_per_second(4), .one_way = 30ms};

TEST(SimBottleneck, Bbr3FillsASlowPathWithoutLossOrAStandingQueue) {
  const Outcome out = run_through(SLOW, std::make_shared<congestion::Bbr3Config>(), 12ull << 20, 60s);
  ASSERT_TRUE(out.completed);
  EXPECT_TRUE(out.intact);
  EXPECT_LE(out.transfer_time, 30s);
  EXPECT_EQ(out.dropped, 0u);
  EXPECT_EQ(out.lost_packets, 0u);
  EXPECT_GE(out.min_rtt, SLOW.path_rtt());
  EXPECT_LE(out.min_rtt, SLOW.path_rtt() * 6 / 5);
  EXPECT_LE(out.smoothed_rtt, SLOW.path_rtt() * 5 / 2);
  // A quarter of the path's BDP, as queueing delay.
  EXPECT_LE(out.mean_standing_queue, SLOW.path_rtt() / 4);
}

TEST(SimBottleneck, CubicCompletesTheSameTransfer) {
  const Outcome out = run_through(SLOW, congestion::CubicConfig::make(), 12ull << 20, 90s);
  ASSERT_TRUE(out.completed);
  EXPECT_TRUE(out.intact);
  // Cubic fills the buffer: the bound BBRv3 meets is one a standing queue cannot.
  EXPECT_GT(out.mean_standing_queue, SLOW.path_rtt() / 4);
}

TEST(SimBottleneck, Bbr3UsesNinetyPercentOfAFastPath) {
  const Bottleneck fast{.rate = quic_sim::mbit_per_second(100), .one_way = 10ms};
  const Outcome out = run_through(fast, std::make_shared<congestion::Bbr3Config>(), 32ull << 20, 60s);
  ASSERT_TRUE(out.completed);
  EXPECT_TRUE(out.intact);
  EXPECT_GE(out.link_use, 0.9);
}

}  // namespace sim_bottleneck_test
}  // namespace veltra_proto::sim
