#include "failures.hpp"

#include <cstdio>

namespace soak {

void Failures::fetch_failed(Clock::time_point began) {
  std::lock_guard hold(lock_);
  fetches_.push_back(began);
}

void Failures::lookup_done(Clock::time_point began, bool failed, const std::string& why) {
  std::lock_guard hold(lock_);
  if (!failed) {
    in_outage_ = false;
    return;
  }
  ++failed_lookups_;
  if (!in_outage_) outages_.push_back({began, began, 0, why});
  in_outage_ = true;
  Outage& outage = outages_.back();
  outage.last = began;
  ++outage.lookups;
  if (outage.why.find(why) == std::string::npos) outage.why += ", " + why;
}

std::size_t Failures::failed_fetches() const {
  std::lock_guard hold(lock_);
  return fetches_.size();
}

std::size_t Failures::failed_lookups() const {
  std::lock_guard hold(lock_);
  return failed_lookups_;
}

std::string Failures::since_start(Clock::time_point at) const {
  char text[32];
  std::snprintf(text, sizeof text, "+%.1f s", std::chrono::duration<double>(at - start_).count());
  return text;
}

std::vector<std::string> Failures::report() const {
  std::lock_guard hold(lock_);
  std::vector<std::string> lines;
  for (const Clock::time_point at : fetches_) lines.push_back("fetch failed at " + since_start(at));
  for (const Outage& outage : outages_) {
    lines.push_back(std::to_string(outage.lookups) + " lookup(s) failed from " + since_start(outage.first) + " to " +
                    since_start(outage.last) + " (" + outage.why + ")");
  }
  return lines;
}

}  // namespace soak
