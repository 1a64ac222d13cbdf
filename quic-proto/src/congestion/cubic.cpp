#include "veltra_proto/congestion/cubic.hpp"

#include <algorithm>
#include <cmath>

#include "congestion/arith.hpp"

namespace veltra_proto::congestion {

std::unique_ptr<Controller> CubicConfig::build(Instant now, std::uint16_t current_mtu) const {
  auto shared = weak_from_this().lock();
  if (!shared) shared = std::make_shared<const CubicConfig>(*this);
  return std::make_unique<Cubic>(std::move(shared), now, current_mtu);
}

Cubic::Cubic(std::shared_ptr<const CubicConfig> config, Instant, std::uint16_t current_mtu)
    : config_(std::move(config)),
      window_(config_->initial_window()),
      ssthresh_(U64_MAX),
      current_mtu_(current_mtu) {}

std::uint64_t Cubic::minimum_window() const { return sat_mul(2, current_mtu_); }

void Cubic::on_application_ack(const ApplicationAck& ack) {
  if (window_ >= ssthresh_) return;
  if (hystart_.on_ack(ack)) ssthresh_ = window_;
}

void Cubic::on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t, SpaceId, bool app_limited,
                   Duration rtt, const std::optional<DeliverySnapshot>&) {
  if (app_limited) return;
  if (recovery_start_ && sent <= *recovery_start_) return;

  if (window_ < ssthresh_) {
    if (hystart_.in_conservative_slow_start()) {
      const std::uint64_t total = sat_add(bytes, hystart_.growth_carry);
      window_ = sat_add(window_, total / HyStart::CSS_GROWTH_DIVISOR);
      hystart_.growth_carry = total % HyStart::CSS_GROWTH_DIVISOR;
    } else {
      window_ = sat_add(window_, bytes);
    }
    return;
  }

  // Congestion avoidance (RFC 9438 §4.2 to §4.4).
  if (!recovery_start_) {
    recovery_start_ = now;
    w_max_ = static_cast<double>(window_);
    k_ = 0.0;
  }
  const double mtu = static_cast<double>(current_mtu_);
  const double t = seconds(saturating_since(now, *recovery_start_));
  const double r = seconds(rtt);
  const double window = static_cast<double>(window_);
  const double offset = t + r - k_;
  const double w_cubic = (C * offset * offset * offset + w_max_ / mtu) * mtu;
  // A zero RTT (possible on a virtual clock) makes the Reno-friendly estimate unbounded,
  // which the saturating conversion below turns into the largest window.
  const double w_est =
      (BETA * w_max_ / mtu + (r > 0.0 ? ALPHA * t / r : (t > 0.0 ? HUGE_VAL : 0.0))) * mtu;

  std::uint64_t target = window_;
  if (w_cubic < w_est) {
    target = std::max(window_, float_to_u64(w_est));
  } else if (window < w_cubic) {
    target = window_ > 0 ? float_to_u64(window + ((w_cubic - window) / window) * mtu) : float_to_u64(w_cubic);
  }
  cwnd_increment_ = sat_add(cwnd_increment_, sat_sub(target, window_));
  if (cwnd_increment_ >= current_mtu_) {
    window_ = sat_add(window_, current_mtu_);
    cwnd_increment_ = 0;
  }
}

void Cubic::on_congestion_event(Instant now, Instant sent, bool persistent_congestion, bool, std::uint64_t,
                                std::uint64_t, SpaceId, const LostPacketRecord&) {
  if (recovery_start_ && sent <= *recovery_start_) return;
  recovery_start_ = now;
  hystart_.finish();

  const double mtu = static_cast<double>(current_mtu_);
  const double window = static_cast<double>(window_);
  // Fast convergence (RFC 9438 §4.7): release bandwidth when the window shrank since last time.
  w_max_ = window < w_max_ ? window * 1.7 * 0.5 : window;
  ssthresh_ = std::max(float_to_u64(window * BETA), minimum_window());
  window_ = ssthresh_;
  k_ = std::cbrt((w_max_ / mtu) * 0.30000000000000004 / C);
  cwnd_increment_ = float_to_u64(static_cast<double>(cwnd_increment_) * BETA);

  if (persistent_congestion) {
    recovery_start_.reset();
    w_max_ = static_cast<double>(window_);
    ssthresh_ = std::max(float_to_u64(static_cast<double>(window_) * BETA), minimum_window());
    cwnd_increment_ = 0;
    window_ = minimum_window();
  }
}

void Cubic::on_mtu_update(std::uint16_t mtu) {
  current_mtu_ = mtu;
  window_ = std::max(window_, minimum_window());
}

ControllerReadings Cubic::metrics() const {
  ControllerReadings readings;
  readings.congestion_window = window_;
  readings.ssthresh = ssthresh_;
  return readings;
}

}  // namespace veltra_proto::congestion
