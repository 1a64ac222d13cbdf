#pragma once
// BBR version 3: a model-based controller. It estimates the bottleneck bandwidth and the
// minimum round-trip time from per-ACK delivery-rate samples, paces at an explicit rate and
// bounds the data in flight by a window derived from the model. Variable names follow the
// IETF congestion-control working group's BBR document where they apply.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "veltra_proto/congestion/bbr3/max_filter.hpp"
#include "veltra_proto/congestion/bbr3/pcg32.hpp"
#include "veltra_proto/congestion/controller.hpp"

namespace veltra_proto::congestion {

class Bbr3Config final : public ControllerFactory, public std::enable_shared_from_this<Bbr3Config> {
 public:
  static constexpr double DEFAULT_STARTUP_PACING_GAIN = 2.773;
  static constexpr double DEFAULT_CRUISE_PACING_GAIN = 1.0;
  static constexpr double DEFAULT_PROBE_DOWN_PACING_GAIN = 0.9;
  static constexpr double DEFAULT_PROBE_UP_PACING_GAIN = 1.25;
  static constexpr double DEFAULT_PROBE_UP_CWND_GAIN = 2.25;
  static constexpr double DEFAULT_PROBE_RTT_CWND_GAIN = 0.5;
  static constexpr double DEFAULT_DRAIN_PACING_GAIN = 0.5;
  static constexpr double DEFAULT_PACING_MARGIN_PERCENT = 1.0;
  static constexpr double DEFAULT_CWND_GAIN = 2.0;
  static constexpr std::uint64_t DEFAULT_INITIAL_WINDOW = 12'000;

  // Every value unset.
  Bbr3Config() = default;

  std::optional<double> startup_pacing_gain;
  std::optional<double> cruise_pacing_gain;
  std::optional<double> probe_down_pacing_gain;
  std::optional<double> probe_up_pacing_gain;
  std::optional<double> probe_up_cwnd_gain;
  std::optional<double> probe_rtt_cwnd_gain;
  std::optional<double> drain_pacing_gain;
  std::optional<double> pacing_margin_percent;
  std::optional<double> cwnd_gain;
  std::uint64_t initial_window = DEFAULT_INITIAL_WINDOW;
  // Seed of the controller's random choices; drawn from the secure source when absent.
  std::optional<std::array<std::uint8_t, 16>> seed;

  std::unique_ptr<Controller> build(Instant now, std::uint16_t current_mtu) const override;
};

enum class ProbeBwSubstate : std::uint8_t { Down, Cruise, Refill, Up };

enum class BbrMode : std::uint8_t { Startup, Drain, ProbeBw, ProbeRtt };

struct BbrState {
  BbrMode mode = BbrMode::Startup;
  ProbeBwSubstate substate = ProbeBwSubstate::Down;  // meaningful in ProbeBw only

  static constexpr BbrState startup() { return {BbrMode::Startup, ProbeBwSubstate::Down}; }
  static constexpr BbrState drain() { return {BbrMode::Drain, ProbeBwSubstate::Down}; }
  static constexpr BbrState probe_bw(ProbeBwSubstate s) { return {BbrMode::ProbeBw, s}; }
  static constexpr BbrState probe_rtt() { return {BbrMode::ProbeRtt, ProbeBwSubstate::Down}; }

  bool is_probe_bw() const { return mode == BbrMode::ProbeBw; }
  bool is(ProbeBwSubstate s) const { return mode == BbrMode::ProbeBw && substate == s; }

  friend bool operator==(BbrState a, BbrState b) {
    return a.mode == b.mode && (a.mode != BbrMode::ProbeBw || a.substate == b.substate);
  }
};

// "Startup", "Drain", "ProbeRtt", "ProbeBw(Down)" and so on.
std::string_view to_string(BbrState state);

// Where the acknowledgements of a bandwidth probe stand.
enum class ProbePhase : std::uint8_t { Init, ProbeStarting, ProbeStopping, Refilling, ProbeFeedback };

// What a spurious-loss undo restores.
enum class UndoTarget : std::uint8_t { None, ProbeUpCut, StartupExit };

struct LossUndoState {
  UndoTarget target = UndoTarget::None;
  bool previous_probe_too_high = false;
  double short_term_bandwidth = 0.0;
  std::uint64_t short_term_inflight = 0;
  std::uint64_t long_term_inflight = 0;
};

// The delivery-rate sample of the latest ACK.
struct RateSample {
  Duration interval{};
  Duration send_elapsed{};
  Duration ack_elapsed{};
  Duration rtt{};
  Instant send_time{};
  Instant delivered_time{};
  Instant first_sent_time{};
  std::uint64_t prior_delivered = 0;
  std::uint64_t in_flight_at_send = 0;
  std::uint64_t packet_number = 0;
  SpaceId space = SpaceId::Data;
  std::uint64_t size = 0;
  std::uint64_t lost = 0;
  bool app_limited = false;
  std::uint64_t delivered = 0;
  double delivery_rate = 0.0;  // bytes per second
  bool valid = false;          // the interval was long enough to give a rate
};

class Bbr3 final : public Controller {
 public:
  static constexpr std::uint64_t MIN_MSS = 1200;
  static constexpr std::uint64_t MAX_MSS = 65527;
  static constexpr Duration PROBE_RTT_DURATION = std::chrono::milliseconds(200);
  static constexpr Duration PROBE_RTT_INTERVAL = std::chrono::seconds(5);
  static constexpr Duration MIN_RTT_FILTER_LENGTH = std::chrono::seconds(10);
  static constexpr Duration DEFAULT_PEER_MAX_ACK_DELAY = std::chrono::milliseconds(25);
  static constexpr std::uint64_t MAX_SEND_QUANTUM = 65'536;
  static constexpr double LOSS_THRESHOLD = 0.02;
  static constexpr double BETA = 0.7;
  static constexpr std::uint64_t STARTUP_FULL_LOSS_COUNT = 6;
  static constexpr double HEADROOM = 0.15;
  static constexpr std::uint64_t SHORT_TERM_UNSET = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t INFLIGHT_UNSET = std::numeric_limits<std::uint64_t>::max();
  static constexpr const char* LOG_TARGET = "veltra_proto::congestion::bbr3::model";

  Bbr3(std::shared_ptr<const Bbr3Config> config, Instant now, std::uint16_t current_mtu);

  PacingDecision pacing_decision() const override;
  void on_idle(Instant) override {}
  void on_path_change(Instant now) override;
  void on_application_ack(const ApplicationAck&) override {}
  void on_sent(Instant, std::uint64_t, std::uint64_t) override {}
  std::optional<DeliverySnapshot> on_packet_sent(Instant now, std::uint16_t size, std::uint64_t packet_number,
                                                 SpaceId space) override;
  void on_cwnd_limited() override { s_.cwnd_limited_this_round = true; }
  void on_app_limited(std::uint64_t bytes_in_flight) override;
  void on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t packet_number, SpaceId space,
              bool app_limited, Duration rtt, const std::optional<DeliverySnapshot>& snapshot) override;
  void on_end_acks(Instant now, std::uint64_t bytes_in_flight, bool app_limited,
                   std::optional<std::uint64_t> largest_acked, SpaceId space) override;
  void on_congestion_event(Instant now, Instant sent, bool persistent_congestion, bool ecn,
                           std::uint64_t lost_bytes, std::uint64_t packet_number, SpaceId space,
                           const LostPacketRecord& record) override;
  bool on_packet_lost(const LostPacketRecord& record, Instant now) override;
  void on_spurious_congestion_event() override;
  void on_mtu_update(std::uint16_t mtu) override;
  void on_ack_frequency_update(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) override;
  std::uint64_t window() const override { return s_.cwnd; }
  ControllerReadings metrics() const override;
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<Bbr3>(*this); }
  std::uint64_t initial_window() const override { return config_->initial_window; }
  void on_packet_discarded(std::uint16_t size, std::uint64_t packet_number, SpaceId space) override;

  // Identifies this controller in diagnostics: unique among live controllers, constant for
  // its life (the object's address).
  std::uint64_t instance_id() const { return reinterpret_cast<std::uintptr_t>(this); }

  // Read-only views of the model, for diagnostics and tests.
  BbrState state() const { return s_.state; }
  ProbePhase probe_phase() const { return s_.probe_phase; }
  double pacing_gain() const { return s_.pacing_gain; }
  double cwnd_gain() const { return s_.cwnd_gain; }
  double pacing_rate() const { return s_.pacing_rate; }  // bytes per second
  double bandwidth() const { return s_.bandwidth; }
  std::uint64_t max_bandwidth() const { return s_.max_bandwidth; }
  double short_term_bandwidth() const { return s_.short_term_bandwidth; }
  std::optional<Duration> min_rtt() const { return s_.min_rtt; }
  std::uint64_t mss() const { return s_.mss; }
  std::uint64_t minimum_window() const { return s_.minimum_window; }
  std::uint64_t send_quantum() const { return s_.send_quantum; }
  std::uint64_t bytes_in_flight() const { return s_.bytes_in_flight; }
  std::uint64_t delivered() const { return s_.delivered; }
  std::uint64_t lost() const { return s_.lost; }
  std::uint64_t round_count() const { return s_.round_count; }
  std::uint64_t cycle_count() const { return s_.cycle_count; }
  std::uint64_t long_term_inflight() const { return s_.long_term_inflight; }
  std::uint64_t short_term_inflight() const { return s_.short_term_inflight; }
  std::uint64_t app_limited_until() const { return s_.app_limited_until; }
  bool filled_pipe() const { return s_.filled_pipe; }
  Duration probe_wait() const { return s_.probe_wait; }
  std::optional<Instant> cycle_stamp() const { return s_.cycle_stamp; }
  std::uint64_t reno_round_limit() const { return s_.reno_round_limit; }
  std::uint64_t rounds_since_bandwidth_probe() const { return s_.rounds_since_bandwidth_probe; }
  std::uint64_t loss_events_in_round() const { return s_.loss_events_in_round; }
  bool previous_probe_too_high() const { return s_.previous_probe_too_high; }
  std::optional<Instant> probe_rtt_done_stamp() const { return s_.probe_rtt_done_stamp; }
  std::optional<Instant> probe_rtt_min_stamp() const { return s_.probe_rtt_min_stamp; }
  std::uint64_t extra_acked() const { return s_.extra_acked; }
  std::uint64_t max_inflight() const { return s_.max_inflight; }
  std::uint64_t offload_budget() const { return s_.offload_budget; }
  std::optional<UndoTarget> undo_target() const {
    return s_.undo ? std::optional<UndoTarget>(s_.undo->target) : std::nullopt;
  }
  const std::optional<RateSample>& rate_sample() const { return s_.sample; }

 private:
  struct LostPacketId {
    SpaceId space;
    std::uint64_t packet_number;
  };

  // The whole model, so that construction and a path change replace it in one step.
  struct State {
    // sizes
    std::uint64_t mss = MIN_MSS;
    std::uint64_t minimum_window = 0;
    std::uint64_t initial_window = 0;
    std::uint64_t send_quantum = 0;
    std::uint64_t cwnd = 0;
    double pacing_rate = 0.0;
    bool pacing_rate_from_rtt = false;
    // delivery
    std::uint64_t delivered = 0;
    std::uint64_t lost = 0;
    std::uint64_t bytes_in_flight = 0;
    std::optional<Instant> delivered_time;
    std::optional<Instant> first_sent_time;
    std::uint64_t app_limited_until = 0;
    std::uint64_t newly_acked = 0;
    std::uint64_t oldest_usable_round = 0;
    std::uint64_t next_oldest_usable_round = 0;
    // rate sample
    std::optional<RateSample> sample;
    bool sample_taken_this_ack = false;
    // rounds
    std::uint64_t round_count = 0;
    std::uint64_t next_round_delivered = 0;
    bool round_start = false;
    bool cwnd_limited_this_round = false;
    bool cwnd_limited_last_round = false;
    std::uint64_t cycle_count = 0;
    std::uint64_t rounds_since_bandwidth_probe = 0;
    std::uint64_t drain_start_round = 0;
    // model
    bbr3::MaxFilter bandwidth_filter{1};
    std::uint64_t max_bandwidth = 0;
    double short_term_bandwidth = std::numeric_limits<double>::infinity();
    double bandwidth = 0.0;
    double latest_bandwidth = 0.0;
    std::uint64_t latest_inflight = 0;
    std::uint64_t bdp = 0;
    bbr3::MaxFilter extra_acked_filter{10};
    std::uint64_t extra_acked = 0;
    std::optional<Instant> extra_acked_interval_start;
    std::uint64_t extra_acked_delivered = 0;
    std::uint64_t offload_budget = 0;
    std::uint64_t max_inflight = 0;
    std::uint64_t long_term_inflight = INFLIGHT_UNSET;
    std::uint64_t short_term_inflight = SHORT_TERM_UNSET;
    double full_bandwidth = 0.0;
    std::uint64_t full_bandwidth_count = 0;
    bool full_bandwidth_now = false;
    bool filled_pipe = false;
    // min RTT
    std::optional<Duration> min_rtt;
    std::optional<Instant> min_rtt_stamp;
    std::optional<Duration> probe_rtt_min_delay;
    std::optional<Instant> probe_rtt_min_stamp;
    std::optional<Instant> probe_rtt_done_stamp;
    bool probe_rtt_round_done = false;
    bool probe_rtt_expired = false;
    bool idle_restart = false;
    // gains
    double pacing_gain = 0.0;
    double cwnd_gain = 0.0;
    // probing
    BbrState state = BbrState::startup();
    ProbePhase probe_phase = ProbePhase::Init;
    std::optional<Instant> cycle_stamp;
    Duration probe_wait{};
    std::uint64_t reno_round_limit = 62;
    std::uint32_t probe_up_rounds = 0;
    std::uint64_t probe_up_count = 0;
    std::uint64_t probe_up_acked = 0;
    bool bandwidth_probe_samples = false;
    bool previous_probe_too_high = false;
    bool stopped_risky_probe = false;
    bool loss_in_round = false;
    bool loss_round_start = false;
    std::uint64_t loss_round_delivered = 0;
    std::uint64_t loss_events_in_round = 0;
    std::optional<LostPacketId> last_lost_packet;
    // ACK pacing of the peer
    std::uint64_t ack_eliciting_threshold = 1;
    Duration peer_max_ack_delay = DEFAULT_PEER_MAX_ACK_DELAY;
    // undo
    // The window to return to: saved when a loss episode starts, at persistent congestion and
    // on entering ProbeRTT (where it only grows); restored when the episode ends, on leaving
    // ProbeRTT and by an undo.
    std::uint64_t prior_cwnd = 0;
    std::optional<LossUndoState> undo;
    std::optional<Instant> loss_episode_start;
    std::uint64_t loss_episode_round = 0;
    bool in_loss_episode = false;
  };

  void reset(std::uint16_t mtu);

  // Gains from the configuration, with their defaults.
  double startup_gain() const;
  double cruise_gain() const;
  double probe_down_gain() const;
  double probe_up_gain() const;
  double probe_up_cwnd_gain() const;
  double probe_rtt_cwnd_gain() const;
  double drain_gain() const;
  double margin_percent() const;
  double base_cwnd_gain() const;

  // Model quantities.
  std::uint64_t compute_bdp();
  std::uint64_t compute_offload_budget();
  std::uint64_t inflight_target();
  std::optional<std::uint64_t> inflight_with_headroom() const;
  std::uint64_t probe_rtt_window();
  void set_pacing_rate_with_gain(double gain);
  void update_send_quantum();
  void set_cwnd(std::uint64_t newly_acked);

  // State machine.
  void pick_probe_wait();
  void start_probe_bw_down(Instant now);
  void start_probe_bw_refill();
  bool maybe_enter_probe_bw_refill(Instant now);
  void raise_inflight_hi_slope();
  void reset_full_bandwidth();
  void update_probe_bw(Instant now, std::uint64_t newly_acked);
  void update_min_rtt_and_probe_rtt(Instant now);
  void check_probe_rtt_done(Instant now);

  // Loss response and undo.
  // The sample lost more than LOSS_THRESHOLD of what was in flight when its packet was sent.
  static bool is_inflight_too_high(const RateSample& rs) {
    return static_cast<double>(rs.lost) > LOSS_THRESHOLD * static_cast<double>(rs.in_flight_at_send);
  }
  void save_undo_state();
  void process_lost_packet(const LostPacketRecord& packet, Instant now);
  void apply_short_term_bounds();
  void check_startup_high_loss();

  // Diagnostics, on the target LOG_TARGET at DEBUG.
  void log_model_round() const;
  void log_short_term_bound(double previous_bandwidth, std::uint64_t previous_inflight) const;
  void log_loss_inflight_bound(const LostPacketRecord& packet, Instant now, std::uint64_t loss_sample,
                               std::uint64_t inflight_at_loss, std::uint64_t target_inflight,
                               std::uint64_t previous_bound) const;

  std::shared_ptr<const Bbr3Config> config_;
  State s_;
  bbr3::Pcg32 rng_;
};

}  // namespace veltra_proto::congestion
