/*
 * Sits between a connection and a real congestion controller: calls pass through to the wrapped
 * controller, and a few also raise a counter on the way. The factory owns the counters together
 * with the controllers it builds, so a test keeps the factory, lets the connection build and clone
 * controllers as it likes, and reads the totals from counts(). Results come straight from the
 * wrapped controller, so counting does not change how the connection behaves.
 */
#pragma once
// A congestion controller factory that wraps a real one and counts what the connection tells
// its controllers: congestion events (and how many were persistent congestion) and spurious
// episodes undone. The counts are shared by every controller the factory builds.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "veltra_proto/congestion/controller.hpp"

namespace veltra_proto::sim {

using platform::Duration;
using platform::Instant;
using packet::SpaceId;

// Plain integers without locking, so controllers that share them must not run on different threads
// at once. window_after_persistent starts at the largest value so that the first real window
// replaces it; finding that value still there means no persistent congestion was reported.
struct ControllerCounts {
  std::uint64_t congestion_events = 0;
  std::uint64_t persistent_congestion = 0;
  std::uint64_t spurious_undos = 0;
  std::uint64_t packets_lost = 0;
  // The smallest window seen after a persistent congestion.
  std::uint64_t window_after_persistent = std::numeric_limits<std::uint64_t>::max();
};

// Owns the wrapped controller, which must not be null, as calls go to it unchecked. A new method
// on the Controller interface needs forwarding here too, or the wrapped controller will not hear
// of it.
class CountingController final : public congestion::Controller {
 public:
  CountingController(std::unique_ptr<congestion::Controller> inner, std::shared_ptr<ControllerCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}

  congestion::PacingDecision pacing_decision() const override { return inner_->pacing_decision(); }
  void on_idle(Instant now) override { inner_->on_idle(now); }
  void on_path_change(Instant now) override { inner_->on_path_change(now); }
  void on_application_ack(const congestion::ApplicationAck& ack) override { inner_->on_application_ack(ack); }
  void on_sent(Instant now, std::uint64_t bytes, std::uint64_t last) override { inner_->on_sent(now, bytes, last); }
  // The snapshot belongs to the wrapped controller's own accounting and is handed on untouched, as
  // it is in on_ack.
  std::optional<congestion::DeliverySnapshot> on_packet_sent(Instant now, std::uint16_t size, std::uint64_t number,
                                                             SpaceId space) override {
    return inner_->on_packet_sent(now, size, number, space);
  }
  void on_cwnd_limited() override { inner_->on_cwnd_limited(); }
  void on_app_limited(std::uint64_t in_flight) override { inner_->on_app_limited(in_flight); }
  void on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t number, SpaceId space, bool app_limited,
              Duration rtt, const std::optional<congestion::DeliverySnapshot>& snapshot) override {
    inner_->on_ack(now, sent, bytes, number, space, app_limited, rtt, snapshot);
  }
  void on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited, std::optional<std::uint64_t> largest,
                   SpaceId space) override {
    inner_->on_end_acks(now, in_flight, app_limited, largest, space);
  }
  // The wrapped controller reacts first, so window() below gives the window after the cut and not
  // before it. Persistent events count in both totals. If two of them leave windows of 4000 and
  // then 3000 bytes, 3000 is kept, and a later 5000 does not change it.
  void on_congestion_event(Instant now, Instant sent, bool persistent, bool ecn, std::uint64_t lost_bytes,
                           std::uint64_t number, SpaceId space, const congestion::LostPacketRecord& record) override {
    inner_->on_congestion_event(now, sent, persistent, ecn, lost_bytes, number, space, record);
    ++counts_->congestion_events;
    if (persistent) {
      ++counts_->persistent_congestion;
      counts_->window_after_persistent = std::min(counts_->window_after_persistent, inner_->window());
    }
  }
  // Counts each reported packet, whatever the wrapped controller answers.
  bool on_packet_lost(const congestion::LostPacketRecord& record, Instant now) override {
    ++counts_->packets_lost;
    return inner_->on_packet_lost(record, now);
  }
  void on_spurious_congestion_event() override {
    ++counts_->spurious_undos;
    inner_->on_spurious_congestion_event();
  }
  void on_mtu_update(std::uint16_t mtu) override { inner_->on_mtu_update(mtu); }
  void on_ack_frequency_update(std::uint64_t threshold, Duration max_ack_delay) override {
    inner_->on_ack_frequency_update(threshold, max_ack_delay);
  }
  std::uint64_t window() const override { return inner_->window(); }
  congestion::ControllerReadings metrics() const override { return inner_->metrics(); }
  // The wrapped controller is cloned, but the counters are shared, so events on a path that
  // continues with a clone add to the same totals.
  std::unique_ptr<congestion::Controller> clone_box() const override {
    return std::make_unique<CountingController>(inner_->clone_box(), counts_);
  }
  std::uint64_t initial_window() const override { return inner_->initial_window(); }
  void on_packet_discarded(std::uint16_t size, std::uint64_t number, SpaceId space) override {
    inner_->on_packet_discarded(size, number, space);
  }

  // Lets a test look at the concrete controller behind the wrapper. The reference is good only
  // while this object lives.
  const congestion::Controller& inner() const { return *inner_; }

 private:
  std::unique_ptr<congestion::Controller> inner_;
  std::shared_ptr<ControllerCounts> counts_;
};

class CountingFactory final : public congestion::ControllerFactory {
 public:
  // The counters are made once here and not in build(), so they add up over all controllers of
  // this factory. Use a new factory to start from zero.
  explicit CountingFactory(std::shared_ptr<const congestion::ControllerFactory> inner)
      : inner_(std::move(inner)), counts_(std::make_shared<ControllerCounts>()) {}

  // Can be const because only the pointer to the counters is const here, not the counters
  // themselves.
  std::unique_ptr<congestion::Controller> build(Instant now, std::uint16_t current_mtu) const override {
    return std::make_unique<CountingController>(inner_->build(now, current_mtu), counts_);
  }
  // A live view: the numbers behind the reference go on changing as the controllers report.
  const ControllerCounts& counts() const { return *counts_; }

 private:
  std::shared_ptr<const congestion::ControllerFactory> inner_;
  std::shared_ptr<ControllerCounts> counts_;
};

}  // namespace veltra_proto::sim
