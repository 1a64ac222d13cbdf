/*
 * Produces the simulator's reproducible draws: a 64-bit seed is spread over four state words, and
 * each draw advances that state by one step.
 */
#include "quic_sim/random.hpp"

#include <bit>

namespace quic_sim {

namespace sim_random_detail {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace sim_random_detail

SimRandom::SimRandom(std::uint64_t seed) {
  // Each call advances `seed`, so the four words differ and cannot all be zero, a state the
  // generator would never leave.
  for (std::uint64_t& word : state_) word = sim_random_detail::splitmix64(seed);
}

std::uint64_t SimRandom::next_u64() {
  const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = std::rotl(state_[3], 45);
  return result;
}

// 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and chance(1) cannot fail.
double SimRandom::next_unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

bool SimRandom::chance(double p) { return next_unit() < p; }

std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t stream) {
  std::uint64_t state = seed ^ (stream * 0xd1342543de82ef95ULL);
  sim_random_detail::splitmix64(state);
  return sim_random_detail::splitmix64(state);
}

}  // namespace quic_sim
