#include "relay_lib/pow/mining_time.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "pow/express.hpp"
#include "relay_lib/pow/argon2.hpp"

namespace relay_lib::pow {

namespace mining_time_detail {

constexpr std::chrono::milliseconds EXPRESS_SAMPLE{2};
constexpr Difficulty ARGON2_SAMPLE{1, 1'024, 1, MAX_NORMAL_N_BITS, 32, 0, 0, PowMode::Normal};

// Seconds per attempt, measured on this machine.
struct AttemptCosts {
  double express = 0;
  double per_kib_pass = 0;  // Argon2
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

AttemptCosts measure() {
  AttemptCosts costs;
  const AbandonFlag running{false};
  // An express search at 32 bits, stopped by a deadline: the nonce it reached counts the
  // attempts made.
  HashBytes key{};
  key[0] = 1;
  const platform::Clock& clock = platform::system_clock();
  const SearchDeadline deadline{clock.system_now() + EXPRESS_SAMPLE, clock};
  const auto express_started = std::chrono::steady_clock::now();
  auto searched = express::mine(MAX_EXPRESS_N_BITS, key, 0, running, &deadline);
  const std::uint64_t attempts = searched ? *searched + 1 : searched.error().nonce;
  costs.express = seconds_since(express_started) / double(std::max<std::uint64_t>(attempts, 1));
  const auto argon2_started = std::chrono::steady_clock::now();
  (void)verify_argon2_pow(Blake3Hash(key, ARGON2_SAMPLE), 0);
  costs.per_kib_pass = seconds_since(argon2_started) / double(ARGON2_SAMPLE.hash_cost());
  return costs;
}

const AttemptCosts& attempt_costs() {
  static const AttemptCosts costs = measure();
  return costs;
}

}  // namespace mining_time_detail

platform::Duration expected_mining_time(const Difficulty& difficulty) {
  const auto& costs = mining_time_detail::attempt_costs();
  const double attempt =
      difficulty.is_express() ? costs.express : costs.per_kib_pass * double(difficulty.hash_cost());
  const double seconds = std::ldexp(attempt, difficulty.n_bits);
  const double largest = std::chrono::duration<double>(platform::Duration::max()).count();
  if (!(seconds < largest)) return platform::Duration::max();
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace relay_lib::pow
