#pragma once
// How long one unit of proof-of-work takes here, per mode: a moving average fed with the
// measured mining times of probes, session packets and managed blocks, read by route
// selection to price a route's expected mining time. Part of the circuit manager.

#include <mutex>
#include <optional>

#include "platform/clock.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::circuit {

class MiningRates {
 public:
  void record_mining_sample(const pow::Difficulty& difficulty, platform::Duration elapsed);

  // The estimated time to mine at the difficulty, or nothing before any sample of its
  // mode. Estimates beyond the range of a Duration saturate at its largest value.
  std::optional<platform::Duration> expected_mining_time(const pow::Difficulty& difficulty) const;

 private:
  std::optional<double>& slot(pow::PowMode mode) { return mode == pow::PowMode::Express ? express_ : normal_; }

  mutable std::mutex lock_;
  std::optional<double> normal_;   // seconds per unit of work
  std::optional<double> express_;
};

}  // namespace relay_lib::circuit
