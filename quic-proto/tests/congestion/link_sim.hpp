#pragma once
// A small discrete-event model of one transfer over a bottleneck: a sender with a congestion
// controller and a pacer, a drop-tail queue served at a fixed rate, fixed propagation delay
// both ways and a receiver that acknowledges every packet at once. Loss is detected by
// packet and time thresholds (RFC 9002 §6.1) with a crude timeout for a lost tail. Whole
// transfers show faults that arithmetic tests miss: stalls, runaway queues, pathological loss.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

#include "veltra_proto/congestion/controller.hpp"
#include "veltra_proto/connection/pacing.hpp"

namespace veltra_proto::congestion::testing {

using namespace std::chrono_literals;

struct LinkConfig {
  std::uint64_t rate = 2'500'000;  // bytes per second at the bottleneck
  Duration one_way_delay = 20ms;
  std::uint64_t queue_limit = 100'000;  // bytes waiting at the bottleneck
  std::uint16_t mtu = 1200;
  Duration initial_rtt = 333ms;
  bool pacing = true;
  // When set, the sender has only this many bytes per second to send (application-limited).
  std::optional<std::uint64_t> app_rate;
};

inline LinkConfig make_link(std::uint64_t rate, Duration one_way_delay, std::uint64_t queue_limit) {
  LinkConfig link;
  link.rate = rate;
  link.one_way_delay = one_way_delay;
  link.queue_limit = queue_limit;
  return link;
}

struct LinkStats {
  std::uint64_t sent_packets = 0;
  std::uint64_t dropped_packets = 0;   // at the bottleneck queue
  std::uint64_t declared_lost = 0;     // by the sender's loss detection
  std::uint64_t delivered_bytes = 0;   // acknowledged
  std::uint64_t max_queue_bytes = 0;
};

class LinkSim {
 public:
  LinkSim(std::unique_ptr<Controller> controller, LinkConfig config, Instant start = Instant(std::chrono::seconds(1000)));

  // Runs the transfer (the sender always has data) until now + duration.
  void run_for(Duration duration);

  Instant now() const { return now_; }
  const LinkStats& stats() const { return stats_; }
  Controller& controller() { return *controller_; }
  const connection::Pacer& pacer() const { return pacer_; }
  Duration smoothed_rtt() const { return smoothed_.value_or(latest_); }
  Duration min_rtt() const { return min_; }

  // Called after every ACK frame has been processed.
  std::function<void(const LinkSim&)> after_ack;

 private:
  struct Packet {
    Instant sent;
    std::uint16_t size;
    std::optional<DeliverySnapshot> snapshot;
  };
  struct Arrival {
    Instant at;
    std::uint64_t packet_number;
    friend bool operator>(const Arrival& a, const Arrival& b) {
      return a.at != b.at ? a.at > b.at : a.packet_number > b.packet_number;
    }
  };

  void refresh_pacing();
  void try_send();
  void send_one();
  void process_acks();
  void detect_losses(std::optional<std::uint64_t> largest_acked, bool timeout);
  void update_rtt(Duration sample);
  std::uint64_t queue_bytes_at(Instant t);

  std::unique_ptr<Controller> controller_;
  LinkConfig config_;
  connection::Pacer pacer_;
  Instant now_;
  LinkStats stats_;

  std::uint64_t next_pn_ = 0;
  std::uint64_t in_flight_ = 0;
  std::optional<std::uint64_t> largest_acked_;
  std::map<std::uint64_t, Packet> outstanding_;
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> acks_;
  std::optional<Instant> pacer_deadline_;
  Instant last_ack_time_;
  bool app_limited_ = false;
  double app_credit_ = 0.0;  // bytes the application has offered and not yet sent
  Instant app_credit_time_;

  // Bottleneck: departure times of queued packets (sizes alongside).
  std::queue<std::pair<Instant, std::uint16_t>> queue_;
  std::uint64_t queued_bytes_ = 0;
  Instant last_departure_;

  Duration latest_;
  std::optional<Duration> smoothed_;
  Duration var_{};
  Duration min_;
};

}  // namespace veltra_proto::congestion::testing
