#pragma once
// The congestion controller of one network path, behind one narrow interface. The connection
// never looks inside a controller: it reports sends, acknowledgements, losses and idleness
// at fixed points and asks for the window, the pacing decision and the readings.
//
// Controllers are I/O-free and clock-free: every operation that needs the time is given it.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "platform/clock.hpp"
#include "veltra_proto/packet/header.hpp"

namespace veltra_proto::congestion {

using platform::Duration;
using platform::Instant;
using packet::SpaceId;

// What a controller reports for statistics and for sizing transmits and pacer bursts.
struct ControllerReadings {
  std::uint64_t congestion_window = 0;      // bytes
  std::optional<std::uint64_t> ssthresh;    // bytes (Cubic)
  std::optional<std::uint64_t> pacing_rate; // bits per second (BBRv3)
  std::optional<std::uint64_t> bandwidth;   // bits per second (BBRv3, estimate above zero)
  std::optional<std::uint64_t> send_quantum;  // largest burst in bytes (BBRv3)

  friend bool operator==(const ControllerReadings&, const ControllerReadings&) = default;
};

// How the pacer earns its tokens.
struct PacingDecision {
  // Pace the congestion window: window × 5/4 per smoothed RTT.
  struct Window {
    friend bool operator==(Window, Window) = default;
  };
  // Window × 2 per the interval, or per the smoothed RTT without one.
  struct WindowFast {
    std::optional<Duration> interval;
    friend bool operator==(WindowFast, WindowFast) = default;
  };
  // An explicit rate in bytes per second; the mark of a rate-based controller in charge.
  struct Rate {
    std::uint64_t bytes_per_second = 0;
    friend bool operator==(Rate, Rate) = default;
  };

  std::variant<Window, WindowFast, Rate> value;

  static PacingDecision window() { return {Window{}}; }
  static PacingDecision window_fast(std::optional<Duration> interval) { return {WindowFast{interval}}; }
  static PacingDecision rate(std::uint64_t bytes_per_second) { return {Rate{bytes_per_second}}; }

  bool is_rate() const { return std::holds_alternative<Rate>(value); }
  // The rate of a Rate decision.
  std::optional<std::uint64_t> rate_bytes_per_second() const {
    if (const auto* rate = std::get_if<Rate>(&value)) return rate->bytes_per_second;
    return std::nullopt;
  }

  friend bool operator==(const PacingDecision&, const PacingDecision&) = default;
};

// One ACK frame of the Data space as the connection saw it.
struct ApplicationAck {
  Instant now;
  Duration rtt;  // the path's smoothed RTT, else its latest
  // Send time of the frame's largest acknowledged packet when it was newly acknowledged and
  // sent on the current path.
  std::optional<Instant> largest_sent_time;
  std::optional<Duration> rtt_sample;  // after the ack-delay adjustment
  std::uint64_t largest_acked = 0;
  std::uint64_t next_packet_number = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t acked_bytes = 0;
  bool app_limited = false;
};

// Delivery-rate state taken when a packet is sent; the sent-packet record keeps it unchanged
// and hands it back when the packet is acknowledged or lost.
struct DeliverySnapshot {
  Instant delivered_time;
  Instant first_sent_time;
  std::uint64_t delivered = 0;
  std::uint64_t bytes_in_flight = 0;  // including this packet
  std::uint64_t lost = 0;
  std::uint64_t round_count = 0;
  bool app_limited = false;

  friend bool operator==(const DeliverySnapshot&, const DeliverySnapshot&) = default;
};

struct LostPacketRecord {
  // Absent in the record that accompanies a loss-based congestion event.
  std::optional<Instant> send_time;
  std::optional<DeliverySnapshot> snapshot;
  std::uint64_t packet_number = 0;
  std::uint16_t size = 0;
  SpaceId space = SpaceId::Data;
};

// The operations in their fixed order; see each for when the connection calls it.
class Controller {
 public:
  virtual ~Controller() = default;

  // How the pacer should earn tokens now.
  virtual PacingDecision pacing_decision() const = 0;
  // The connection has nothing to send (after on_app_limited), or an idle-pending state was
  // completed by a pacing refresh.
  virtual void on_idle(Instant now) = 0;
  // Right after clone_box, when a migration derives a new path from the previous one.
  virtual void on_path_change(Instant now) = 0;
  // Once per Data-space ACK frame that newly acknowledged a packet of the current path.
  virtual void on_application_ack(const ApplicationAck& ack) = 0;
  // Once per transmit: the bytes written and the number of its last packet.
  virtual void on_sent(Instant now, std::uint64_t bytes, std::uint64_t last_packet_number) = 0;
  // For each ack-eliciting packet as it is recorded.
  virtual std::optional<DeliverySnapshot> on_packet_sent(Instant now, std::uint16_t size,
                                                         std::uint64_t packet_number, SpaceId space) = 0;
  // The congestion window refused a packet.
  virtual void on_cwnd_limited() = 0;
  // The connection ran out of data to send.
  virtual void on_app_limited(std::uint64_t bytes_in_flight) = 0;
  // For each newly acknowledged ack-eliciting packet of the current path. rtt is the path's
  // smoothed RTT, else its latest sample.
  virtual void on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t packet_number,
                      SpaceId space, bool app_limited, Duration rtt,
                      const std::optional<DeliverySnapshot>& snapshot) = 0;
  // Once per ACK frame, after its packets and before the RTT update.
  virtual void on_end_acks(Instant now, std::uint64_t bytes_in_flight, bool app_limited,
                           std::optional<std::uint64_t> largest_acked, SpaceId space) = 0;
  // Once per loss-detection pass that declared packets lost, and once per increase of the
  // peer's ECN-CE count (ecn = true, lost_bytes = 0, the largest acknowledged packet's record).
  virtual void on_congestion_event(Instant now, Instant sent, bool persistent_congestion, bool ecn,
                                   std::uint64_t lost_bytes, std::uint64_t packet_number,
                                   SpaceId space, const LostPacketRecord& record) = 0;
  // For each packet declared lost, before on_congestion_event. True when the packet may be
  // remembered for spurious-loss detection.
  virtual bool on_packet_lost(const LostPacketRecord& record, Instant now) = 0;
  // A whole loss episode proved spurious.
  virtual void on_spurious_congestion_event() = 0;
  virtual void on_mtu_update(std::uint16_t mtu) = 0;
  // An ACK_FREQUENCY frame was written.
  virtual void on_ack_frequency_update(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) = 0;
  // The congestion window in bytes.
  virtual std::uint64_t window() const = 0;
  virtual ControllerReadings metrics() const = 0;
  // A full copy for a path derived from the previous one.
  virtual std::unique_ptr<Controller> clone_box() const = 0;
  // The configured initial window; sizes a fresh path's pacer.
  virtual std::uint64_t initial_window() const = 0;
  // A packet counted in flight left without being acknowledged or lost (space discarded,
  // forgotten 0-RTT, acknowledged during a path challenge, lost MTU probe).
  virtual void on_packet_discarded(std::uint16_t size, std::uint64_t packet_number, SpaceId space) = 0;
};

// Recovers the concrete controller type; null when the controller is of another type.
template <typename T>
std::unique_ptr<T> into_concrete(std::unique_ptr<Controller> controller) {
  if (auto* concrete = dynamic_cast<T*>(controller.get())) {
    controller.release();
    return std::unique_ptr<T>(concrete);
  }
  return nullptr;
}

// Builds a path's controller. Immutable and shared by every connection made with the same
// transport configuration.
class ControllerFactory {
 public:
  virtual ~ControllerFactory() = default;
  virtual std::unique_ptr<Controller> build(Instant now, std::uint16_t current_mtu) const = 0;
};

}  // namespace veltra_proto::congestion
