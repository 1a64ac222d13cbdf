#include "relay_lib/circuit/mining_rates.hpp"

#include <chrono>
#include <cmath>

namespace relay_lib::circuit {
namespace {

// Each new sample moves the estimate one eighth of the way.
constexpr double SMOOTHING = 0.125;
constexpr double TWO_TO_64 = 18446744073709551616.0;

}  // namespace

void MiningRates::record_mining_sample(const pow::Difficulty& difficulty, platform::Duration elapsed) {
  const double work = difficulty.work();
  if (work == 0) return;
  const double sample = std::chrono::duration<double>(elapsed).count() / work;
  std::lock_guard guard(lock_);
  auto& rate = slot(difficulty.express);
  rate = rate ? *rate + (sample - *rate) * SMOOTHING : sample;
}

std::optional<platform::Duration> MiningRates::expected_mining_time(const pow::Difficulty& difficulty) const {
  std::optional<double> rate;
  {
    std::lock_guard guard(lock_);
    rate = difficulty.is_express() ? express_ : normal_;
  }
  if (!rate) return std::nullopt;
  const double seconds = *rate * difficulty.work();
  if (std::isnan(seconds) || seconds < 0 || seconds >= TWO_TO_64) return std::nullopt;
  const double nanoseconds = std::round(seconds * 1e9);
  if (nanoseconds >= static_cast<double>(platform::Duration::max().count())) return platform::Duration::max();
  return platform::Duration(static_cast<platform::Duration::rep>(nanoseconds));
}

}  // namespace relay_lib::circuit
