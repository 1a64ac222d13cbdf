// Route attempts and their settlement: every exchange that expects an answer over a
// circuit is recorded when sent, and acknowledged, released or left to become suspect.

#include <algorithm>
#include <limits>

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {

// With nothing armed, any deadline wakes the waiter; an armed deadline that is equal or earlier
// does not, since it already ends the sleep in time.
void CircuitManager::wake_if_before_armed(Instant deadline) {
  bool wake = false;
  {
    std::lock_guard guard(route_health_deadline_lock_);
    wake = !route_health_deadline_ || *route_health_deadline_ > deadline;
  }
  if (wake) route_deadline_notify_.notify_one();
}

void CircuitManager::record_route_attempt(const CircuitId& id, std::string_view target, Instant started_at) {
  const std::uint32_t strikes = target_backoff(target);
  std::optional<Instant> deadline;
  health_entry(id, [&](health::CircuitHealth& record) {
    health::RouteHealth& route = record.route_for(target);
    const bool counting_before = route.first_counting_attempt().has_value();
    // Attempts are keyed by start instant, so the value counts those that share one. Two sends at
    // the same instant give 2, and settle_attempt must run twice before the key goes.
    std::uint32_t& count = route.pending[started_at];
    count = saturating_increment(count);
    route.last_attempt_at = started_at;
    // Only the oldest counting attempt sets the deadline; none when this one is already
    // covered by an acknowledgement.
    if (!counting_before) deadline = route.suspicion_deadline(strikes);
  });
  if (deadline) wake_if_before_armed(*deadline);
}

// Settles the attempt without touching acknowledgement times or RTT. Using find instead of
// route_for means a release neither creates a route nor evicts one.
void CircuitManager::release_route_attempt(const CircuitId& id, std::string_view target, Instant started_at) {
  health_.with(id, [&](health::CircuitHealth& record) {
    if (auto route = record.routes.find(target); route != record.routes.end()) route->second.settle_attempt(started_at);
  });
}

void CircuitManager::record_route_acknowledgement(const CircuitId& id, std::string_view target, Instant started_at,
                                                  Instant acknowledged_at, bool rtt_sample) {
  bool regression = false;
  bool exclusion_lifted = false;
  health_entry(id, [&](health::CircuitHealth& record) {
    const std::optional<health::RttEstimate> circuit_rtt = record.rtt;
    const std::optional<Duration> baseline = record.latency_baseline;
    health::RouteHealth& route = record.route_for(target);
    route.settle_attempt(started_at);
    route.last_acknowledged_at = std::max(route.last_acknowledged_at.value_or(acknowledged_at), acknowledged_at);
    // Attempts started up to this mark stop counting towards suspicion even while pending: with
    // sends at 10, 20 and 30 s and an answer to the second, only the third still counts. The
    // maximum keeps an out-of-order answer from moving the mark back.
    route.acknowledged_through = std::max(route.acknowledged_through.value_or(started_at), started_at);
    // The first acknowledgement of a route never yields a sample.
    const bool was_acknowledged = std::exchange(route.acknowledged, true);
    if (rtt_sample && was_acknowledged) {
      const Duration sample = elapsed_between(started_at, acknowledged_at);
      if (route.rtt) {
        route.rtt->observe(sample);
      } else {
        route.rtt = health::RttEstimate::from_first_sample(sample);
      }
    }
    if (!route.latency_offset && circuit_rtt && route.rtt) {
      route.latency_offset = saturating_sub(route.rtt->smoothed, circuit_rtt->smoothed);
    }
    if (route.latency_offset && route.rtt && baseline) {
      const Duration excess = saturating_sub(route.rtt->smoothed, *route.latency_offset);
      // With a 100 ms baseline and 5 ms variance the margin is max(25, 20, 5) = 25 ms, so an
      // excess of 125 ms passes and 126 ms is a regression.
      const Duration margin = std::max({*baseline / 4, saturating_mul(route.rtt->variance, 4),
                                        Duration(std::chrono::milliseconds(5))});
      regression = excess > saturating_add(*baseline, margin);
    }
    health::erase_identity(record.suspect_targets, target);
    health::erase_identity(record.exclusion_strikes, target);
    exclusion_lifted = health::erase_identity(record.exclusions, target);
  });
  // Runs after the callback because request_verification_with enters the same health record again.
  if (regression) request_verification_with(id, VerificationUrgency::Urgent);
  if (exclusion_lifted) bump_quality_generation();
  // An answer over any circuit ends the target's back-off.
  if (backoff_count_.load(std::memory_order_acquire) != 0 && target_backoffs_.erase(target)) {
    // The loop stops at zero so the unsigned counter cannot wrap when back_off_target has stored a
    // recount meanwhile; a failed exchange reloads count.
    std::uint64_t count = backoff_count_.load(std::memory_order_acquire);
    while (count != 0 && !backoff_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
  }
}

}  // namespace relay_lib::circuit
