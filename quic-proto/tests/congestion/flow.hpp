#pragma once
// Drives one controller by hand the way a connection would: packets are sent and recorded
// with their delivery snapshots, then acknowledged or declared lost in chosen groups.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "veltra_proto/congestion/controller.hpp"

namespace veltra_proto::congestion::testing {

using namespace std::chrono_literals;

class Flow {
 public:
  struct Sent {
    Instant time;
    std::uint16_t size;
    std::optional<DeliverySnapshot> snapshot;
  };

  explicit Flow(Controller& controller, Instant start = Instant(std::chrono::seconds(1000)))
      : controller_(controller), now_(start) {}

  Instant now() const { return now_; }
  void advance(Duration d) { now_ += d; }
  std::uint64_t in_flight() const { return in_flight_; }
  std::uint64_t next_packet_number() const { return next_pn_; }
  const std::map<std::uint64_t, Sent>& outstanding() const { return outstanding_; }

  // Sends count packets now; returns the first packet number.
  std::uint64_t send(std::size_t count, std::uint16_t size = 1200) {
    const std::uint64_t first = next_pn_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t pn = next_pn_++;
      auto snapshot = controller_.on_packet_sent(now_, size, pn, SpaceId::Data);
      outstanding_[pn] = Sent{now_, size, snapshot};
      in_flight_ += size;
    }
    return first;
  }

  // Acknowledges the packets [first, last] that are outstanding, as one ACK frame.
  void ack_range(std::uint64_t first, std::uint64_t last, bool app_limited = false) {
    std::vector<std::uint64_t> pns;
    for (auto it = outstanding_.lower_bound(first); it != outstanding_.end() && it->first <= last; ++it) {
      pns.push_back(it->first);
    }
    ack(pns, app_limited);
  }

  void ack(const std::vector<std::uint64_t>& packet_numbers, bool app_limited = false) {
    std::optional<std::uint64_t> largest;
    for (const std::uint64_t pn : packet_numbers) {
      const auto sent = remove(pn);
      if (!sent) continue;
      controller_.on_ack(now_, sent->time, sent->size, pn, SpaceId::Data, app_limited, rtt_, sent->snapshot);
      largest = std::max(largest.value_or(0), pn);
    }
    if (largest) largest_acked_ = std::max(largest_acked_.value_or(0), *largest);
    controller_.on_end_acks(now_, in_flight_, app_limited, largest_acked_, SpaceId::Data);
  }

  // Acknowledges everything outstanding.
  void ack_all(bool app_limited = false) {
    if (!outstanding_.empty()) ack_range(outstanding_.begin()->first, outstanding_.rbegin()->first, app_limited);
  }

  // Declares packets lost and then reports one congestion event, as loss detection does.
  void lose(const std::vector<std::uint64_t>& packet_numbers, bool persistent = false) {
    std::uint64_t lost_bytes = 0;
    Instant newest{};
    std::uint64_t largest = 0;
    for (const std::uint64_t pn : packet_numbers) {
      const auto sent = remove(pn);
      if (!sent) continue;
      lost_bytes += sent->size;
      newest = std::max(newest, sent->time);
      largest = std::max(largest, pn);
      controller_.on_packet_lost(LostPacketRecord{sent->time, sent->snapshot, pn, sent->size, SpaceId::Data}, now_);
    }
    controller_.on_congestion_event(now_, newest, persistent, false, lost_bytes, largest, SpaceId::Data,
                                    LostPacketRecord{std::nullopt, std::nullopt, largest, 0, SpaceId::Data});
  }

  // The RTT the connection would report (smoothed or latest).
  Duration rtt_ = 100ms;

 private:
  // Takes an outstanding packet out of flight.
  std::optional<Sent> remove(std::uint64_t pn) {
    const auto it = outstanding_.find(pn);
    if (it == outstanding_.end()) return std::nullopt;
    const Sent sent = it->second;
    outstanding_.erase(it);
    in_flight_ -= sent.size;
    return sent;
  }

  Controller& controller_;
  Instant now_;
  std::uint64_t next_pn_ = 0;
  std::uint64_t in_flight_ = 0;
  std::optional<std::uint64_t> largest_acked_;
  std::map<std::uint64_t, Sent> outstanding_;
};

}  // namespace veltra_proto::congestion::testing
