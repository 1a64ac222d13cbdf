#include "veltra_proto/config/transport_config.hpp"

#include "veltra_proto/congestion/cubic.hpp"

namespace veltra_proto {

TransportConfig::TransportConfig() : congestion_controller_factory_(congestion::CubicConfig::make(12'000)) {}

TransportConfig TransportConfig::default_with_adaptive_loss_recovery() {
  TransportConfig config;
  config.adaptive_loss_recovery(ReorderingTimeFraction{3});
  return config;
}

std::string debug_string(ReorderingTimeFraction fraction) {
  return "ReorderingTimeFraction(" + std::to_string(fraction.shift) + ")";
}

std::optional<Duration> TransportConfig::local_idle_timeout() const {
  if (!max_idle_timeout_ || max_idle_timeout_->into_inner() == 0) return std::nullopt;
  // At most 2^62 − 1 ms: saturate instead of overflowing the nanosecond count.
  const std::uint64_t millis = max_idle_timeout_->into_inner();
  constexpr std::uint64_t MAX_MILLIS = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
  return millis > MAX_MILLIS ? Duration::max() : std::chrono::duration_cast<Duration>(std::chrono::milliseconds(millis));
}

}  // namespace veltra_proto
