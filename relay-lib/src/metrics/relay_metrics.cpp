#include "relay_lib/metrics/relay_metrics.hpp"

namespace relay_lib::metrics {

ConnectionGuard::ConnectionGuard(RelayMetrics& metrics) : metrics_(metrics.enabled() ? &metrics : nullptr) {
  if (metrics_ == nullptr) return;
  metrics_->active_connections_.fetch_add(1, std::memory_order_relaxed);
  metrics_->established_connections_.fetch_add(1, std::memory_order_relaxed);
}

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
  if (this != &other) {
    release();
    metrics_ = std::exchange(other.metrics_, nullptr);
  }
  return *this;
}

ConnectionGuard::~ConnectionGuard() { release(); }

void ConnectionGuard::release() {
  if (RelayMetrics* metrics = std::exchange(metrics_, nullptr)) {
    metrics->active_connections_.fetch_sub(1, std::memory_order_relaxed);
  }
}

RelayMetrics::RelayMetrics(const platform::Clock& clock, bool enabled) : clock_(&clock), enabled_(enabled) {}

SendPhaseGuard RelayMetrics::start_send_phase_at(SendPhaseScope scope, SendPhase phase, platform::Instant start) {
  auto& histogram = send_phases_[static_cast<std::size_t>(scope)][static_cast<std::size_t>(phase)];
  return SendPhaseGuard(histogram, *clock_, enabled_ ? std::optional(start) : std::nullopt);
}

void RelayMetrics::complete_send_phase_since(SendPhaseScope scope, SendPhase phase, platform::Instant start) {
  if (!enabled_) return;
  send_phases_[static_cast<std::size_t>(scope)][static_cast<std::size_t>(phase)].record(
      PhaseOutcome::Succeeded, micros_between(start, clock_->now()));
}

std::vector<SendPhaseSnapshot> RelayMetrics::send_phase_snapshot() const {
  std::vector<SendPhaseSnapshot> out;
  out.reserve(send_phases::SEND_PHASE_SCOPE_COUNT * send_phases::SEND_PHASE_COUNT);
  for (std::size_t scope = 0; scope < send_phases::SEND_PHASE_SCOPE_COUNT; ++scope) {
    for (std::size_t phase = 0; phase < send_phases::SEND_PHASE_COUNT; ++phase) {
      out.push_back(send_phases_[scope][phase].snapshot(static_cast<SendPhaseScope>(scope),
                                                        static_cast<SendPhase>(phase)));
    }
  }
  return out;
}

std::optional<ReceivePhaseGuard> RelayMetrics::start_receive_phase(ReceivePhase phase) {
  if (!enabled_) return std::nullopt;
  return ReceivePhaseGuard(receive_phases_[static_cast<std::size_t>(phase)], *clock_, clock_->now());
}

std::vector<ReceivePhaseSnapshot> RelayMetrics::receive_phase_snapshot() const {
  std::vector<ReceivePhaseSnapshot> out;
  out.reserve(receive_phases::RECEIVE_PHASE_COUNT);
  for (std::size_t phase = 0; phase < receive_phases::RECEIVE_PHASE_COUNT; ++phase) {
    out.push_back(receive_phases_[phase].snapshot(static_cast<ReceivePhase>(phase)));
  }
  return out;
}

void RelayMetrics::record_bytes_sent(std::uint64_t bytes) {
  if (!enabled_) return;
  bytes_sent_.fetch_add(bytes, std::memory_order_relaxed);
  bytes_sent_mirror_.fetch_add(bytes, std::memory_order_relaxed);
  bytes_transferred_.fetch_add(bytes, std::memory_order_relaxed);
}

void RelayMetrics::record_bytes_received(std::uint64_t bytes) {
  if (!enabled_) return;
  bytes_received_.fetch_add(bytes, std::memory_order_relaxed);
  bytes_received_mirror_.fetch_add(bytes, std::memory_order_relaxed);
  bytes_transferred_.fetch_add(bytes, std::memory_order_relaxed);
}

void RelayMetrics::record_genesis_latency(double milliseconds) {
  if (!enabled_) return;
  std::lock_guard lock(genesis_mutex_);
  if (genesis_latencies_.size() >= GENESIS_LATENCY_CAPACITY) genesis_latencies_.pop_back();
  genesis_latencies_.push_front(milliseconds);
}

std::vector<double> RelayMetrics::genesis_latencies() const {
  std::lock_guard lock(genesis_mutex_);
  return {genesis_latencies_.begin(), genesis_latencies_.end()};
}

RelayMetrics& ProcessMetrics::get() const {
  // Deliberately leaked: recorders on other threads may outlive static destruction.
  static RelayMetrics* const instance = new RelayMetrics();
  return *instance;
}

}  // namespace relay_lib::metrics
