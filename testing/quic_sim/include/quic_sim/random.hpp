#pragma once
// The simulator's random source: xoshiro256** seeded through SplitMix64. Written out here
// rather than taken from <random> so that a seed gives the same run with every standard
// library, which is what makes a failing seed worth writing down.

#include <array>
#include <cstdint>

namespace quic_sim {

class SimRandom {
 public:
  explicit SimRandom(std::uint64_t seed);

  std::uint64_t next_u64();
  // Uniform in [0, 1) with 53 bits of precision.
  double next_unit();
  // True with probability p (p <= 0 never, p >= 1 always); always consumes one draw, so the
  // sequence of draws does not depend on the probabilities.
  bool chance(double p);

 private:
  std::array<std::uint64_t, 4> state_;
};

// A seed for a sub-stream (one per link), so that adding a link leaves the others' draws
// unchanged.
std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t stream);

}  // namespace quic_sim
