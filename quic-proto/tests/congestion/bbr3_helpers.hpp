#pragma once

#include <memory>

#include "flow.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace veltra_proto::congestion::testing {

inline std::shared_ptr<const Bbr3Config> seeded_config(std::uint8_t seed_byte = 7) {
  auto config = std::make_shared<Bbr3Config>();
  std::array<std::uint8_t, 16> seed{};
  seed.fill(seed_byte);
  config->seed = seed;
  return config;
}

inline std::unique_ptr<Bbr3> make_bbr3(std::uint8_t seed_byte = 7, std::uint16_t mtu = 1200) {
  return into_concrete<Bbr3>(seeded_config(seed_byte)->build(Instant(std::chrono::seconds(1000)), mtu));
}

// One round trip: packets sent now, acknowledged together one RTT later.
inline void round_trip(Flow& flow, std::size_t packets, Duration rtt = std::chrono::milliseconds(100),
                       std::uint16_t size = 1200) {
  const std::uint64_t first = flow.send(packets, size);
  flow.advance(rtt);
  flow.ack_range(first, first + packets - 1);
}

// Flat rounds until the pipe is full and ProbeBW has begun (bounded).
inline void fill_pipe(Bbr3& bbr, Flow& flow, std::size_t packets = 10, std::uint16_t size = 1200) {
  for (int i = 0; i < 20 && !bbr.filled_pipe(); ++i) round_trip(flow, packets, std::chrono::milliseconds(100), size);
}

// The gains each state runs with under the default configuration.
struct Gains {
  double pacing;
  double cwnd;
};

inline Gains expected_gains(BbrState state) {
  switch (state.mode) {
    case BbrMode::Startup: return {2.773, 2.0};
    case BbrMode::Drain: return {0.5, 2.0};
    case BbrMode::ProbeRtt: return {1.0, 0.5};
    case BbrMode::ProbeBw: break;
  }
  switch (state.substate) {
    case ProbeBwSubstate::Down: return {0.9, 2.0};
    case ProbeBwSubstate::Cruise: return {1.0, 2.0};
    case ProbeBwSubstate::Refill: return {1.0, 2.0};
    case ProbeBwSubstate::Up: return {1.25, 2.25};
  }
  return {0, 0};
}

}  // namespace veltra_proto::congestion::testing
