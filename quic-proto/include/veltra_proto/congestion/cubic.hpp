#pragma once
// CUBIC (RFC 9438) with HyStart++ as the slow-start exit: the library's default controller.

#include <cstdint>
#include <memory>
#include <optional>

#include "veltra_proto/congestion/controller.hpp"
#include "veltra_proto/congestion/hystart.hpp"

namespace veltra_proto::congestion {

class CubicConfig final : public ControllerFactory, public std::enable_shared_from_this<CubicConfig> {
 public:
  static constexpr std::uint64_t DEFAULT_INITIAL_WINDOW = 12'000;

  explicit CubicConfig(std::uint64_t initial_window = DEFAULT_INITIAL_WINDOW) : initial_window_(initial_window) {}
  static std::shared_ptr<const CubicConfig> make(std::uint64_t initial_window = DEFAULT_INITIAL_WINDOW) {
    return std::make_shared<const CubicConfig>(initial_window);
  }

  std::uint64_t initial_window() const { return initial_window_; }
  std::unique_ptr<Controller> build(Instant now, std::uint16_t current_mtu) const override;

 private:
  std::uint64_t initial_window_;
};

class Cubic final : public Controller {
 public:
  static constexpr double BETA = 0.7;
  static constexpr double C = 0.4;
  // 3 (1 − β) / (1 + β): the Reno-friendly growth factor.
  static constexpr double ALPHA = 0.5294117647058825;

  Cubic(std::shared_ptr<const CubicConfig> config, Instant now, std::uint16_t current_mtu);

  PacingDecision pacing_decision() const override { return PacingDecision::window(); }
  void on_idle(Instant) override {}
  void on_path_change(Instant) override {}
  void on_application_ack(const ApplicationAck& ack) override;
  void on_sent(Instant, std::uint64_t, std::uint64_t) override {}
  std::optional<DeliverySnapshot> on_packet_sent(Instant, std::uint16_t, std::uint64_t, SpaceId) override {
    return std::nullopt;
  }
  void on_cwnd_limited() override {}
  void on_app_limited(std::uint64_t) override {}
  void on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t packet_number, SpaceId space,
              bool app_limited, Duration rtt, const std::optional<DeliverySnapshot>& snapshot) override;
  void on_end_acks(Instant, std::uint64_t, bool, std::optional<std::uint64_t>, SpaceId) override {}
  void on_congestion_event(Instant now, Instant sent, bool persistent_congestion, bool ecn,
                           std::uint64_t lost_bytes, std::uint64_t packet_number, SpaceId space,
                           const LostPacketRecord& record) override;
  // Cubic has no use for remembered losses: none is ever undone.
  bool on_packet_lost(const LostPacketRecord&, Instant) override { return false; }
  void on_spurious_congestion_event() override {}
  void on_mtu_update(std::uint16_t mtu) override;
  void on_ack_frequency_update(std::uint64_t, Duration) override {}
  std::uint64_t window() const override { return window_; }
  ControllerReadings metrics() const override;
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<Cubic>(*this); }
  std::uint64_t initial_window() const override { return config_->initial_window(); }
  void on_packet_discarded(std::uint16_t, std::uint64_t, SpaceId) override {}

  std::uint64_t ssthresh() const { return ssthresh_; }
  std::optional<Instant> recovery_start() const { return recovery_start_; }
  const HyStart& hystart() const { return hystart_; }

 private:
  std::uint64_t minimum_window() const;

  HyStart hystart_;
  std::optional<Instant> recovery_start_;
  std::shared_ptr<const CubicConfig> config_;
  std::uint64_t window_;
  std::uint64_t ssthresh_;
  double k_ = 0.0;      // seconds
  double w_max_ = 0.0;  // bytes
  std::uint64_t cwnd_increment_ = 0;
  std::uint64_t current_mtu_;
};

}  // namespace veltra_proto::congestion
