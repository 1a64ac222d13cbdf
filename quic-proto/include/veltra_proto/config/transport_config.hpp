#pragma once
// Per-connection transport behaviour. Built once, then shared read-only by every connection
// made with it: a connection keeps the configuration it was created with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "veltra_proto/congestion/controller.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto {

using platform::Duration;

// Path MTU discovery (RFC 8899).
struct MtuSearchSettings {
  Duration interval = std::chrono::seconds(600);         // after a completed search
  Duration black_hole_pause = std::chrono::seconds(60);  // after a detected black hole
  std::uint16_t mtu_ceiling = 1452;                      // largest UDP payload probed
  std::uint16_t search_step_floor = 20;                  // stop when the next step is smaller

  friend bool operator==(const MtuSearchSettings&, const MtuSearchSettings&) = default;
};

// What ACK_FREQUENCY frames ask of the peer.
struct AckFrequencySettings {
  VarInt ack_eliciting_threshold;
  std::optional<Duration> max_ack_delay;
  VarInt reordering_threshold;

  friend bool operator==(const AckFrequencySettings&, const AckFrequencySettings&) = default;
};

// The initial time-fraction shift of adaptive loss recovery.
struct ReorderingTimeFraction {
  std::uint32_t shift = 0;
  friend bool operator==(ReorderingTimeFraction, ReorderingTimeFraction) = default;
};

// "ReorderingTimeFraction(3)".
std::string debug_string(ReorderingTimeFraction fraction);

class TransportConfig {
 public:
  // The library defaults, with Cubic (initial window 12,000 bytes) and no adaptive loss
  // recovery.
  TransportConfig();
  // The same, with adaptive loss recovery starting at a time-fraction shift of 3.
  static TransportConfig default_with_adaptive_loss_recovery();

  // Each setting has a reader and a setter that returns the configuration for chaining.
  VarInt max_concurrent_bidi_streams() const { return max_concurrent_bidi_streams_; }
  TransportConfig& max_concurrent_bidi_streams(VarInt value) { max_concurrent_bidi_streams_ = value; return *this; }
  VarInt max_concurrent_uni_streams() const { return max_concurrent_uni_streams_; }
  TransportConfig& max_concurrent_uni_streams(VarInt value) { max_concurrent_uni_streams_ = value; return *this; }
  // Milliseconds; advertised as max_idle_timeout. Absent or 0: no local idle timeout.
  std::optional<VarInt> max_idle_timeout() const { return max_idle_timeout_; }
  TransportConfig& max_idle_timeout(std::optional<VarInt> millis) { max_idle_timeout_ = millis; return *this; }
  // The local idle timeout in effect: none when absent or 0.
  std::optional<Duration> local_idle_timeout() const;
  VarInt stream_receive_window() const { return stream_receive_window_; }
  TransportConfig& stream_receive_window(VarInt value) { stream_receive_window_ = value; return *this; }
  VarInt receive_window() const { return receive_window_; }
  TransportConfig& receive_window(VarInt value) { receive_window_ = value; return *this; }
  std::uint64_t send_window() const { return send_window_; }
  TransportConfig& send_window(std::uint64_t value) { send_window_ = value; return *this; }
  bool fair_scheduling() const { return fair_scheduling_; }
  TransportConfig& fair_scheduling(bool value) { fair_scheduling_ = value; return *this; }
  std::uint32_t packet_threshold() const { return packet_threshold_; }
  TransportConfig& packet_threshold(std::uint32_t value) { packet_threshold_ = value; return *this; }
  float time_threshold() const { return time_threshold_; }
  TransportConfig& time_threshold(float value) { time_threshold_ = value; return *this; }
  Duration assumed_rtt() const { return assumed_rtt_; }
  TransportConfig& assumed_rtt(Duration value) { assumed_rtt_ = value; return *this; }
  std::uint16_t starting_mtu() const { return starting_mtu_; }
  TransportConfig& starting_mtu(std::uint16_t value) { starting_mtu_ = value; return *this; }
  std::uint16_t mtu_floor() const { return mtu_floor_; }
  TransportConfig& mtu_floor(std::uint16_t value) { mtu_floor_ = value; return *this; }
  const std::optional<MtuSearchSettings>& mtu_search() const { return mtu_search_; }
  TransportConfig& mtu_search(std::optional<MtuSearchSettings> value) { mtu_search_ = value; return *this; }
  bool pad_datagrams() const { return pad_datagrams_; }
  TransportConfig& pad_datagrams(bool value) { pad_datagrams_ = value; return *this; }
  const std::optional<AckFrequencySettings>& ack_frequency() const { return ack_frequency_; }
  TransportConfig& ack_frequency(std::optional<AckFrequencySettings> value) { ack_frequency_ = value; return *this; }
  std::uint32_t persistent_congestion_threshold() const { return persistent_congestion_threshold_; }
  TransportConfig& persistent_congestion_threshold(std::uint32_t value) {
    persistent_congestion_threshold_ = value;
    return *this;
  }
  std::optional<Duration> keep_alive_interval() const { return keep_alive_interval_; }
  // A zero (or negative) interval means no keep-alive: the timer is re-armed with every
  // packet sent, so it would fire at once and send a PING after each packet.
  TransportConfig& keep_alive_interval(std::optional<Duration> value) {
    keep_alive_interval_ = value && *value > Duration::zero() ? value : std::nullopt;
    return *this;
  }
  std::size_t crypto_backlog_limit() const { return crypto_backlog_limit_; }
  TransportConfig& crypto_backlog_limit(std::size_t value) { crypto_backlog_limit_ = value; return *this; }
  bool spin_bit_enabled() const { return spin_bit_enabled_; }
  TransportConfig& spin_bit_enabled(bool value) { spin_bit_enabled_ = value; return *this; }
  std::optional<std::size_t> datagram_receive_limit() const { return datagram_receive_limit_; }
  TransportConfig& datagram_receive_limit(std::optional<std::size_t> value) { datagram_receive_limit_ = value; return *this; }
  std::size_t datagram_send_limit() const { return datagram_send_limit_; }
  TransportConfig& datagram_send_limit(std::size_t value) { datagram_send_limit_ = value; return *this; }
  const std::shared_ptr<const congestion::ControllerFactory>& congestion_controller_factory() const {
    return congestion_controller_factory_;
  }
  // Replaces the shared factory, releasing the previous one.
  TransportConfig& congestion_controller_factory(std::shared_ptr<const congestion::ControllerFactory> factory) {
    congestion_controller_factory_ = std::move(factory);
    return *this;
  }
  bool segmentation_offload() const { return segmentation_offload_; }
  TransportConfig& segmentation_offload(bool value) { segmentation_offload_ = value; return *this; }
  std::optional<ReorderingTimeFraction> adaptive_loss_recovery() const { return adaptive_loss_recovery_; }
  TransportConfig& adaptive_loss_recovery(std::optional<ReorderingTimeFraction> value) {
    adaptive_loss_recovery_ = value;
    return *this;
  }

 private:
  VarInt max_concurrent_bidi_streams_ = VarInt::constant(100);
  VarInt max_concurrent_uni_streams_ = VarInt::constant(100);
  std::optional<VarInt> max_idle_timeout_ = VarInt::constant(30'000);
  VarInt stream_receive_window_ = VarInt::constant(1'250'000);
  VarInt receive_window_ = VarInt::constant(VarInt::MAX);
  std::uint64_t send_window_ = 8 * 1'250'000;
  bool fair_scheduling_ = true;
  std::uint32_t packet_threshold_ = 3;
  float time_threshold_ = 9.0f / 8.0f;
  Duration assumed_rtt_ = std::chrono::milliseconds(333);
  std::uint16_t starting_mtu_ = 1200;
  std::uint16_t mtu_floor_ = 1200;
  std::optional<MtuSearchSettings> mtu_search_ = MtuSearchSettings{};
  bool pad_datagrams_ = false;
  std::optional<AckFrequencySettings> ack_frequency_;
  std::uint32_t persistent_congestion_threshold_ = 3;
  std::optional<Duration> keep_alive_interval_;
  std::size_t crypto_backlog_limit_ = 16'384;
  bool spin_bit_enabled_ = true;
  std::optional<std::size_t> datagram_receive_limit_ = 1'250'000;
  std::size_t datagram_send_limit_ = 1'048'576;
  std::shared_ptr<const congestion::ControllerFactory> congestion_controller_factory_;
  bool segmentation_offload_ = true;
  std::optional<ReorderingTimeFraction> adaptive_loss_recovery_;
};

}  // namespace veltra_proto
