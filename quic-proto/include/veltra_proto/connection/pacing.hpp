#pragma once
// The pacer of one path: a token bucket whose tokens are bytes. The congestion controller's
// pacing decision says how tokens are earned: a window spread over the RTT (Cubic) or an
// explicit rate (BBRv3). Beyond the classic bucket it has:
//  - the rate model's own capacity rule and a burst window that lets at most one burst leave
//    per half burst-time;
//  - a hold deadline during which earned tokens stay reserved for a paced writer;
//  - a reservation epoch that accounts for tokens earned while the connection waits.
//
// All token arithmetic is 128-bit with nanosecond time; results saturate at 2^64 − 1.

#include <cstdint>
#include <optional>

#include "platform/clock.hpp"
#include "veltra_proto/congestion/controller.hpp"

namespace veltra_proto::connection {

using platform::Duration;
using platform::Instant;

// The rule by which tokens are earned.
struct PacingModel {
  enum class Kind : std::uint8_t {
    Rate,          // rate bytes per second
    Window,        // 5/4 × window per RTT
    WindowFast,    // 2 × window per RTT
  };

  Kind kind = Kind::Window;
  std::uint64_t rate = 0;  // Rate
  Duration rtt{};          // window kinds
  std::uint64_t window = 0;

  static PacingModel by_rate(std::uint64_t bytes_per_second) { return {Kind::Rate, bytes_per_second, {}, 0}; }
  static PacingModel by_window(Duration rtt, std::uint64_t window) { return {Kind::Window, 0, rtt, window}; }
  static PacingModel by_window_fast(Duration rtt, std::uint64_t window) {
    return {Kind::WindowFast, 0, rtt, window};
  }

  bool is_rate() const { return kind == Kind::Rate; }
  // Tokens earned over elapsed time.
  std::uint64_t earned(Duration elapsed) const;
  // Time needed to earn the given tokens, rounded up to a nanosecond; none when it does not
  // fit in a duration (or can never be earned).
  std::optional<Duration> time_to_earn(std::uint64_t tokens) const;

  friend bool operator==(const PacingModel&, const PacingModel&) = default;
};

// The model for a controller's decision (window models take the path's RTT and window).
PacingModel pacing_model_for(const congestion::PacingDecision& decision, Duration rtt, std::uint64_t window);

// Token capacity: a 2 ms burst at the model's rate, within the bounds of each rule.
std::uint64_t window_capacity(Duration rtt, std::uint64_t window, std::uint16_t mtu);
std::uint64_t rate_capacity(std::uint64_t rate, std::uint16_t mtu);

class Pacer {
 public:
  // The pacer of a path: window model from the RTT and the window, full of tokens.
  Pacer(Duration rtt, std::uint64_t window, std::uint16_t mtu, Instant now);

  // Settles the bucket and installs a model (a no-op apart from the clock when nothing
  // changed).
  void refresh_rate(Instant now, std::uint64_t window, std::uint16_t mtu, const PacingModel& model);

  // None: the packet may leave now. An instant: it must wait until then (the caller arms
  // its pacing timer). remaining_window is the congestion window less what is in flight or
  // not yet tracked.
  std::optional<Instant> delay_with_remaining(Duration rtt, std::uint64_t bytes_to_send, std::uint16_t mtu,
                                              std::uint64_t window, std::uint64_t remaining_window, Instant now);

  // Ends a wait and settles the bucket.
  void interrupt(Instant now);

  // A packet that counts toward bytes in flight was recorded.
  void on_sent(std::uint64_t size);

  // Nothing was sent while a writer waits for pacing credit: after a send, a window-paced
  // pacer with admission holds the time to earn a full capacity for that writer. Either
  // way the next wait starts afresh.
  void hold_for_waiting_writer();

  // The controller's send quantum, copied on every pacing refresh.
  void set_burst_override(std::optional<std::uint64_t> burst) { burst_override_ = burst; }
  // Pacing-based write admission was enabled on this path; never undone.
  void enable_admission() { admission_enabled_ = true; }

  std::uint64_t tokens() const { return tokens_; }
  std::uint64_t capacity() const { return capacity_; }
  const PacingModel& model() const { return model_; }
  std::optional<Instant> hold_deadline() const { return hold_deadline_; }
  Instant latest_time() const { return latest_time_; }
  Instant last_update() const { return last_update_; }
  std::optional<std::uint64_t> burst_override() const { return burst_override_; }
  std::uint64_t burst_bytes() const { return burst_bytes_; }
  std::optional<Instant> burst_window_start() const { return burst_window_start_; }
  bool epoch_open() const { return epoch_start_.has_value(); }
  std::uint64_t epoch_tokens() const { return epoch_tokens_; }
  std::uint64_t last_window() const { return last_window_; }
  std::uint16_t last_mtu() const { return last_mtu_; }
  bool admission_enabled() const { return admission_enabled_; }
  bool sent_since_wait() const { return sent_since_wait_; }

 private:
  // Brings tokens up to date at t under the current model.
  void accrue(Instant t);
  // Moves what the open epoch earned until t into its tokens and restarts it at t with a
  // new model.
  void roll_epoch(Instant t, const PacingModel& model);
  // Closes the epoch: its tokens plus what it earned until t.
  std::uint64_t close_epoch(Instant t);
  void open_epoch(Instant t);

  std::optional<Instant> delay_rate(std::uint64_t bytes, std::uint16_t mtu, std::uint64_t remaining, Instant t);
  std::optional<Instant> delay_window(std::uint64_t bytes, std::uint64_t remaining, Instant t);

  std::optional<std::uint64_t> burst_override_;
  Instant last_update_;
  Instant latest_time_;
  PacingModel model_;
  std::optional<Instant> hold_deadline_;
  std::optional<Instant> burst_window_start_;
  PacingModel epoch_model_;
  std::uint64_t epoch_tokens_ = 0;
  std::optional<Instant> epoch_start_;
  std::uint64_t capacity_;
  std::uint64_t last_window_;
  std::uint64_t tokens_;
  std::uint64_t burst_bytes_ = 0;
  std::uint16_t last_mtu_;
  bool admission_enabled_ = false;
  bool sent_since_wait_ = false;
};

}  // namespace veltra_proto::connection
