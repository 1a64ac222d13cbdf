#pragma once
// One transfer through a bottleneck on the network simulator: a sender node with a
// congestion controller, a pacer and loss detection by packet and time thresholds
// (RFC 9002 §6.1, with a crude timeout for a lost tail), and a receiver node that
// acknowledges every packet at once. The forward link has the bottleneck (a drop-tail queue
// served at a fixed rate) and the delay; the return link only the delay. Whole transfers
// show faults that arithmetic tests miss: stalls, runaway queues, pathological loss.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quic_sim/simulator.hpp"
#include "veltra_proto/congestion/controller.hpp"
#include "veltra_proto/connection/pacing.hpp"

namespace veltra_proto::congestion::testing {

using namespace std::chrono_literals;

struct BottleneckConfig {
  std::uint64_t rate = 2'500'000;  // bytes per second at the bottleneck
  Duration one_way_delay = 20ms;
  std::uint64_t queue_limit = 100'000;  // bytes waiting at the bottleneck
  std::uint16_t mtu = 1200;
  Duration initial_rtt = 333ms;
  bool pacing = true;
};

inline BottleneckConfig make_bottleneck(std::uint64_t rate, Duration one_way_delay, std::uint64_t queue_limit) {
  return BottleneckConfig{.rate = rate, .one_way_delay = one_way_delay, .queue_limit = queue_limit};
}

struct TransferStats {
  std::uint64_t sent_packets = 0;
  std::uint64_t dropped_packets = 0;  // at the bottleneck queue
  std::uint64_t declared_lost = 0;  // by the sender's loss detection
  std::uint64_t delivered_bytes = 0;  // acknowledged
  std::uint64_t max_queue_bytes = 0;
};

// The sending end: always has data.
class ControlledSender final : public quic_sim::Node {
 public:
  ControlledSender(std::unique_ptr<Controller> controller, BottleneckConfig config, quic_sim::SocketAddress peer,
                   Instant start);

  void handle_datagram(Instant now, const quic_sim::Datagram& datagram) override;
  std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams,
                                        std::vector<std::uint8_t>& buffer) override;
  std::optional<Instant> poll_timeout() override;
  void handle_timeout(Instant now) override;

  Controller& controller() { return *controller_; }
  const connection::Pacer& pacer() const { return pacer_; }
  Duration smoothed_rtt() const { return smoothed_.value_or(latest_); }
  Duration min_rtt() const { return min_; }
  std::uint64_t sent_packets() const { return next_pn_; }
  std::uint64_t declared_lost() const { return declared_lost_; }
  std::uint64_t delivered_bytes() const { return delivered_bytes_; }

  // Called after every ACK has been processed.
  std::function<void(Instant now)> after_ack;

 private:
  struct Packet {
    Instant sent;
    std::uint16_t size;
    std::optional<DeliverySnapshot> snapshot;
  };

  Duration probe_timeout() const;
  void refresh_pacing(Instant now);
  void process_acks(Instant now, std::vector<std::uint64_t> packet_numbers);
  void detect_losses(Instant now, bool timeout);
  void update_rtt(Duration sample);

  std::unique_ptr<Controller> controller_;
  BottleneckConfig config_;
  quic_sim::SocketAddress peer_;
  connection::Pacer pacer_;
  std::uint64_t next_pn_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t declared_lost_ = 0;
  std::uint64_t delivered_bytes_ = 0;
  std::optional<std::uint64_t> largest_acked_;
  std::map<std::uint64_t, Packet> outstanding_;
  std::optional<Instant> pacer_deadline_;
  Instant last_ack_time_;

  Duration latest_;
  std::optional<Duration> smoothed_;
  Duration var_{};
  Duration min_;
};

// The receiving end: acknowledges what arrived since it last sent, in one datagram.
class AckingReceiver final : public quic_sim::Node {
 public:
  void handle_datagram(Instant now, const quic_sim::Datagram& datagram) override;
  std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams,
                                        std::vector<std::uint8_t>& buffer) override;
  std::optional<Instant> poll_timeout() override { return std::nullopt; }
  void handle_timeout(Instant) override {}

 private:
  std::optional<quic_sim::SocketAddress> peer_;
  std::vector<std::uint64_t> pending_;
};

class BottleneckTransfer {
 public:
  BottleneckTransfer(std::unique_ptr<Controller> controller, BottleneckConfig config,
                     Instant start = Instant(std::chrono::seconds(1000)), std::uint64_t seed = 1);

  // Runs the transfer until now + duration.
  void run_for(Duration duration);

  Instant now() const { return sim_.now(); }
  TransferStats stats();
  Controller& controller() { return sender_.controller(); }
  const connection::Pacer& pacer() const { return sender_.pacer(); }
  Duration smoothed_rtt() const { return sender_.smoothed_rtt(); }
  Duration min_rtt() const { return sender_.min_rtt(); }
  ControlledSender& sender() { return sender_; }

 private:
  quic_sim::Simulator sim_;
  ControlledSender sender_;
  AckingReceiver receiver_;
  quic_sim::NodeId sender_id_;
  quic_sim::NodeId receiver_id_;
};

}  // namespace veltra_proto::congestion::testing
