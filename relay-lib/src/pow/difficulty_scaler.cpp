#include "relay_lib/pow/difficulty_scaler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace relay_lib::pow {
namespace {

constexpr double MIN_M_COST = 8;  // one lane's minimum
constexpr double FOUR_LANES_FROM_KIB = 24'576;
constexpr double TWO_LANES_FROM_KIB = 12'288;
constexpr double MAXIMUM_SCALE_FACTOR = 1e12;
// The minimum normal difficulty has work 16: a factor of work / 16 reaches a target work.
constexpr double PER_UNIT_OF_MINIMUM_WORK = 0.0625;

// Nearest integer, halves away from zero.
double round_half_away(double value) { return std::round(value); }

std::uint8_t lanes_for(double kib) {
  if (kib >= FOUR_LANES_FROM_KIB) return 4;
  if (kib >= TWO_LANES_FROM_KIB) return 2;
  return 1;
}

// log2 of the scaled work, rounded up and limited to 1..32 (NaN counts as 1).
Difficulty express_with_bits(double bits) {
  double rounded = std::ceil(bits);
  if (!(rounded >= 1.0)) rounded = 1.0;
  Difficulty d = MINIMUM_EXPRESS_DIFFICULTY;
  d.n_bits = static_cast<std::uint8_t>(std::min(rounded, double(MAX_EXPRESS_N_BITS)));
  return d;
}

Difficulty scale_express(const Difficulty& base, double factor) {
  return express_with_bits(std::log2(std::exp2(double(base.n_bits)) * factor));
}

struct Candidate {
  int bits = 1;
  double t_cost = 1;
  double m_cost = 8;
  std::uint8_t lanes = 1;
};

Difficulty scale_normal(const Difficulty& base, double factor) {
  const double target = base.work() * factor;
  const double preferred_bits = std::clamp(1.0 + std::max(std::log2(factor), 0.0) / 4.0, 1.0, double(MAX_NORMAL_N_BITS));
  const int rounded_bits = static_cast<int>(round_half_away(preferred_bits));

  std::optional<Candidate> best;
  double best_cost = std::numeric_limits<double>::max();
  for (int k = -2; k <= 2; ++k) {
    const int bits = std::clamp(rounded_bits + k, 1, int{MAX_NORMAL_N_BITS});
    const double product = target / std::exp2(bits);  // t_cost * m_cost still needed
    if (product < MIN_M_COST) continue;
    const double memory = std::clamp(std::sqrt(64.0 * product), MIN_M_COST, double(MAX_M_COST_KIB));
    const std::uint8_t target_lanes = lanes_for(round_half_away(memory));
    const double time = std::max(product / memory, 1.0);
    const double rounded_time = std::clamp(round_half_away(time), 1.0, double(MAX_T_COST));
    const double bit_penalty = std::pow(std::abs(bits - preferred_bits) / 16.0, 2);
    for (int i = -4; i <= 4; ++i) {
      const double t = std::clamp(rounded_time + i, 1.0, double(MAX_T_COST));
      const double r = std::clamp(round_half_away(product / t), 0.0, 4'294'967'295.0);
      const double m = std::clamp(r, MIN_M_COST, double(MAX_M_COST_KIB));
      const std::uint8_t lanes = lanes_for(r);
      const double t_times_m = double(static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(m));
      const double cost = std::abs(double(lanes) - double(target_lanes)) * 0.002 +
                          ((std::abs(std::log(t / time)) + std::abs(std::log(m / memory))) * 0.01 +
                           (std::abs(t_times_m * std::exp2(bits) - target) / target * 10'000.0 + bit_penalty));
      if (cost < best_cost) {
        best_cost = cost;
        best = Candidate{bits, t, m, lanes};
      }
    }
  }
  const Candidate chosen = best.value_or(Candidate{});
  return Difficulty{static_cast<std::uint32_t>(chosen.t_cost),
                    static_cast<std::uint32_t>(chosen.m_cost),
                    chosen.lanes,
                    static_cast<std::uint8_t>(chosen.bits),
                    32,
                    9,
                    0,
                    PowMode::Normal};
}

double quanta_of(std::uint64_t bytes, std::uint32_t work_quantum) {
  const std::uint64_t counted = std::max<std::uint64_t>(bytes, 1);
  const std::uint64_t quantum = std::max<std::uint32_t>(work_quantum, 1);
  return double(counted / quantum + (counted % quantum != 0 ? 1 : 0));
}

// The scaler's preferred bit count, before the five candidates around it, for a factor.
int rounded_preferred_bits(double factor) {
  const double preferred =
      std::clamp(1.0 + std::max(std::log2(factor), 0.0) / 4.0, 1.0, double(MAX_NORMAL_N_BITS));
  return static_cast<int>(round_half_away(preferred));
}

// The most t * m of any candidate whose t * m was aimed at `product`: m is product / t
// rounded (at least 8, so at most 8 t), and t is at most sqrt(product) / 8 + 5.5, or
// product / 32,768 + 4.5 once the memory is at its limit.
double candidate_cost_bound(double product) {
  const double bound = product + product / 65'536.0 + std::sqrt(product) + 44.0;
  return std::min(bound, double(MAX_T_COST) * double(MAX_M_COST_KIB));
}

// The difficulty in `mode` whose work is the relay's work per quantum times the quanta; a
// floor of the same mode bounds it from below, one of the other mode is not consulted.
Difficulty priced_in_mode(PowMode mode, const Difficulty& floor, const Difficulty& relay, double quanta) {
  if (mode == PowMode::Express) {
    Difficulty scaled = express_with_bits(std::log2(relay.work() * quanta));
    if (floor.is_express()) scaled.n_bits = std::max(scaled.n_bits, floor.n_bits);
    return scaled;
  }
  const Difficulty scaled =
      DifficultyScaler(relay.work() * PER_UNIT_OF_MINIMUM_WORK * quanta).get_difficulty_for(MINIMUM_NORMAL_DIFFICULTY);
  if (!floor.is_express() && !(scaled.work() > floor.work())) return floor;
  return scaled;
}

}  // namespace

Difficulty DifficultyScaler::get_difficulty_for(const Difficulty& base) const {
  const double factor = factor_ >= 1.0 ? factor_ : 1.0;  // NaN counts as 1 as well
  return base.is_express() ? scale_express(base, factor) : scale_normal(base, factor);
}

const Difficulty& maximum_scaled_difficulty() {
  static const Difficulty maximum = DifficultyScaler(MAXIMUM_SCALE_FACTOR).get_difficulty_for(MINIMUM_NORMAL_DIFFICULTY);
  return maximum;
}

Difficulty effective_relay_difficulty(const Difficulty& floor, const Difficulty& relay, std::uint32_t work_quantum,
                                      std::uint64_t bytes) {
  return priced_in_mode(relay.express, floor, relay, quanta_of(bytes, work_quantum));
}

Difficulty command_relay_difficulty(const Difficulty& required, const Difficulty& relay, std::uint32_t work_quantum,
                                    std::uint64_t bytes) {
  return priced_in_mode(required.express, required, relay, quanta_of(bytes, work_quantum));
}

Difficulty relayed_difficulty(ModeSource source, const Difficulty& floor, const Difficulty& relay,
                              std::uint32_t work_quantum, std::uint64_t bytes) {
  return source == ModeSource::CommandPolicy ? command_relay_difficulty(floor, relay, work_quantum, bytes)
                                             : effective_relay_difficulty(floor, relay, work_quantum, bytes);
}

std::uint64_t largest_scaled_hash_cost(const Difficulty& relay, std::uint32_t work_quantum,
                                       std::uint64_t bytes) {
  if (relay.is_express()) return 0;
  // The scaler aims every candidate at target / 2^bits, with bits at least two below its
  // preferred count (and at least 1). That count rounds 1 + log2(target / 16) / 4, so it is r
  // for targets below 2^(4r + 2): the largest aim for a preferred count r is the largest
  // target below that bound, over 2^max(1, r - 2). Smaller messages may prefer fewer bits and
  // so cost more per hash than the largest one.
  const double largest_factor =
      std::max(relay.work() * PER_UNIT_OF_MINIMUM_WORK * quanta_of(bytes, work_quantum), 1.0);
  const double largest_target = MINIMUM_NORMAL_DIFFICULTY.work() * largest_factor;
  const int largest_preferred = rounded_preferred_bits(largest_factor);
  double most = MIN_M_COST;  // the scaler's answer when no candidate is tried
  for (int preferred = 1; preferred <= largest_preferred; ++preferred) {
    const double target = preferred < MAX_NORMAL_N_BITS
                              ? std::min(largest_target, std::exp2(4 * preferred + 2))
                              : largest_target;
    const double product = target / std::exp2(std::max(1, preferred - 2));
    most = std::max(most, candidate_cost_bound(product));
  }
  return static_cast<std::uint64_t>(std::ceil(most));
}

}  // namespace relay_lib::pow
