#pragma once
// The soak's failed fetches and lookups with the time each began, from any thread, and their
// report: a run of lookups that failed one after another prints as one outage.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class Failures {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Failures(Clock::time_point start) : start_(start) {}

  void fetch_failed(Clock::time_point began);
  // Every lookup is counted, so that a run of failures ends where one succeeds.
  void lookup_done(Clock::time_point began, bool failed, const std::string& why);

  std::size_t failed_fetches() const;
  std::size_t failed_lookups() const;
  // Seconds since the start, to one decimal.
  std::string since_start(Clock::time_point at) const;
  // One line per failed fetch and per run of failed lookups.
  std::vector<std::string> report() const;

 private:
  struct Outage {
    Clock::time_point first, last;
    std::size_t lookups = 0;
    std::string why;
  };

  Clock::time_point start_;
  mutable std::mutex lock_;
  std::vector<Clock::time_point> fetches_;
  std::vector<Outage> outages_;
  bool in_outage_ = false;
  std::size_t failed_lookups_ = 0;
};

}  // namespace soak
