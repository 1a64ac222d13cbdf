#pragma once
// The delivery-rate model of the TCP connections to one peer: a windowed maximum of
// delivery rates over three delivery cycles, a minimum RTT refreshed by periodic probes, a
// startup phase, an allowance for ACK aggregation, and from these a target of bytes the
// group should keep outstanding (bandwidth-delay product plus headroom). Sockets report
// emissions and acknowledgements to their flow; the integration layer feeds each group its
// inputs and reads back a report. The model never changes a socket's windows or timers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "brastack/storage/ring_buffer.hpp"
#include "brastack/time.hpp"
#include "brastack/wire/tcp.hpp"

namespace brastack::socket::tcp::delivery {

using time::Duration;
using time::Instant;
using wire::tcp::SeqNumber;

enum class DeliveryError : std::uint8_t { Capacity = 0, StaleGroup = 1, Sequence = 2, Accounting = 3 };
// "Capacity", "StaleGroup", "Sequence", "Accounting"
std::string_view to_string(DeliveryError error);

template <class T = void>
using Result = std::expected<T, DeliveryError>;

// Emissions join one record until it holds more than this.
inline constexpr std::uint64_t RECORD_BYTES = 49152;
inline constexpr Duration PROBE_INTERVAL = Duration::from_secs(5);
inline constexpr Duration STALE_ESTIMATE = Duration::from_secs(10);
inline constexpr Duration PROBE_HOLD = Duration::from_micros(200000);
inline constexpr std::uint64_t MIN_TARGET_BYTES = 98304;
inline constexpr std::uint64_t TARGET_HEADROOM_BYTES = 49152;
inline constexpr std::uint64_t AGGREGATION_WINDOW_MICROS = 30000;
inline constexpr std::uint64_t MIN_INITIAL_WINDOW = 14600;
// The round trip the target is sized by follows what the path shows under load, up to
// this many times the minimum, so that a path whose round trip grows with its load (a
// tunnel that batches) is not held to the product of its rate and its idle round trip.
inline constexpr std::uint64_t LOADED_RTT_CAP_FACTOR = 4;

// Bytes reserved in the memory budget for one flow's bookkeeping.
std::uint64_t delivery_memory_reservation(std::uint64_t buffer_bytes) noexcept;

struct GroupHandle {
  std::size_t index = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const GroupHandle&, const GroupHandle&) noexcept = default;
};

struct GroupInputs {
  std::uint64_t retained_bytes = 0;
  std::uint64_t backing_capacity = 0;
  std::uint64_t socket_rto_micros = 0;
  std::optional<Instant> deadline;
  std::uint64_t mss = 0;
};

struct RecoveryStats {
  std::optional<std::uint64_t> timeout_selected_rto_last_micros;
  std::optional<std::uint64_t> timeout_selected_rto_min_micros;
  std::optional<std::uint64_t> timeout_selected_rto_max_micros;
  std::uint64_t fast_retransmit_transitions = 0;
  std::uint64_t timeout_retransmit_transitions = 0;
  std::uint64_t fast_retransmitted_payload_bytes = 0;
  std::uint64_t timeout_retransmitted_payload_bytes = 0;
  std::uint64_t unclassified_retransmitted_payload_bytes = 0;
  std::uint64_t timeout_dispatch_overdue_max_micros = 0;
  std::uint64_t dsack_reports = 0;
  std::uint64_t dsack_reported_bytes = 0;
  bool recovery_counters_saturated = false;
};

struct Report {
  std::optional<Instant> wake_at;
  RecoveryStats recovery;
  std::optional<std::uint64_t> propagation_rtt_micros;
  std::uint64_t target_bytes = 0;
  std::uint64_t delivered_bytes = 0;
  std::uint64_t retransmitted_payload_bytes = 0;
  std::uint64_t original_outstanding_bytes = 0;
  std::uint64_t bytes_per_second = 0;
  bool startup = false;
};

enum class Phase : std::uint8_t { Normal, ProbeDraining, ProbeHolding };

struct Record {
  std::uint64_t bytes = 0;
  Instant sent_time;
  std::uint64_t delivered = 0;
  Instant delivered_time;
  Instant first_sent_time;
  std::uint64_t app_limited_epoch = 0;
  std::uint64_t reset_epoch = 0;
  std::uint64_t probe_id = 0;
  SeqNumber start;
  SeqNumber end;
  bool probe = false;
  bool app_limited = false;
  bool retransmitted = false;
  bool closed = false;
};

// How a retransmission episode started, for the recovery statistics.
struct RecoveryTransition {
  enum class Kind : std::uint8_t { Timeout, FastRetransmit } kind = Kind::FastRetransmit;
  std::uint64_t delay_micros = 0;  // the expired timer's delay
  Instant expired_at;              // when the timer fell due
};

class Group {
 public:
  Group(std::uint64_t backing_capacity, Instant now) noexcept;

  Result<Report> update(Instant now, const GroupInputs& inputs);
  Result<> admit(std::uint64_t bytes) noexcept;

  Report report(Instant now) const noexcept;
  std::uint64_t target_bytes() const noexcept { return target_; }
  std::uint64_t in_flight() const noexcept { return in_flight_; }
  std::uint64_t retained_bytes() const noexcept { return retained_; }
  std::uint64_t ready_count() const noexcept { return ready_count_; }
  Phase phase() const noexcept { return phase_; }
  bool in_startup() const noexcept { return startup_; }
  bool holding() const noexcept { return hold_; }
  std::optional<std::uint64_t> min_rtt_micros() const noexcept { return min_rtt_; }
  std::optional<std::uint64_t> loaded_rtt_micros() const noexcept { return loaded_rtt_; }
  std::uint64_t max_rate() const noexcept { return max_rate_; }
  std::uint64_t initial_window() const noexcept { return initial_window_; }
  std::uint64_t retransmitted_bytes() const noexcept { return retransmitted_; }
  const RecoveryStats& recovery() const noexcept { return recovery_; }
  // When the peer last acknowledged data of any of the group's flows.
  std::optional<Instant> took_at() const noexcept { return took_at_; }

 private:
  friend class Flow;
  friend void observe_transition(Group& group, const RecoveryTransition& transition, Instant now) noexcept;
  friend void count_dsack(Group& group, std::uint64_t bytes) noexcept;
  friend void seed_handshake_rtt(Group& group, std::uint64_t rtt_micros, bool started_on_idle,
                                 Instant now) noexcept;
  friend bool undo_startup_end(Group& group, std::uint64_t retransmitted_before, std::uint64_t resent) noexcept;

  Result<> sample(const Record& record, Instant now);
  Result<> count_delivered(std::uint64_t bytes, Instant now);
  void recompute() noexcept;
  void count_retransmitted(std::uint64_t bytes, std::optional<bool> cause) noexcept;
  void reset_estimate(Instant now) noexcept;
  void end_probe_by_deadline(Instant now) noexcept;
  Result<> change_ready(bool ready) noexcept;

  std::optional<std::uint64_t> startup_window_;
  RecoveryStats recovery_;
  std::optional<std::uint64_t> min_rtt_;
  std::optional<std::uint64_t> latest_rtt_;
  std::optional<std::uint64_t> loaded_rtt_;  // smoothed RTT of the samples (RFC 6298 gain)
  std::uint64_t retained_ = 0;
  std::uint64_t backing_ = 0;
  std::uint64_t socket_rto_ = 0;
  std::optional<Instant> deadline_;
  std::uint64_t mss_ = 0;
  Phase phase_ = Phase::Normal;
  Instant probe_hold_start_;
  std::optional<std::uint64_t> probe_min_rtt_;
  std::uint64_t probe_id_ = 0;
  std::uint64_t probe_inflight_target_ = 0;
  Instant probe_deadline_;
  std::uint64_t saved_target_ = 0;
  std::uint64_t saved_cycle_ = 0;
  std::uint64_t probe_count_ = 0;
  Instant next_probe_due_;
  std::uint64_t initial_window_ = 0;
  std::uint64_t target_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t retransmitted_ = 0;
  // The retransmitted bytes counted before the resend that ended the startup, while that
  // end may still be undone.
  std::optional<std::uint64_t> startup_ended_by_resend_at_;
  Instant delivered_time_;
  Instant first_sent_time_;
  std::optional<Instant> took_at_;
  std::uint64_t ready_count_ = 0;
  std::uint64_t app_limited_epoch_ = 0;
  std::uint64_t reset_epoch_ = 0;
  Instant last_sample_time_;
  std::array<std::uint64_t, 3> rate_slots_{};
  std::uint64_t max_rate_ = 0;
  std::array<std::uint64_t, 3> extra_slots_{};
  std::size_t slot_index_ = 0;
  std::uint64_t cycle_count_ = 0;
  std::uint64_t next_cycle_delivered_ = 0;
  Instant aggregation_start_;
  std::uint64_t aggregation_delivered_ = 0;
  std::uint64_t full_rate_baseline_ = 0;
  std::uint8_t stall_cycles_ = 0;
  bool startup_ = true;
  bool hold_ = false;
};

// One group per slot; handles carry the slot's generation so that a stale one is detected.
class Groups {
 public:
  Result<GroupHandle> insert(std::uint64_t backing_capacity, Instant now);
  // Adds to the group's retained bytes. A stale handle is also recorded as the pending
  // failure.
  Result<> admit(GroupHandle handle, std::uint64_t bytes);
  Result<Report> update(GroupHandle handle, Instant now, const GroupInputs& inputs);
  // A vacant slot or a group with bytes in flight: Accounting; a wrong index or
  // generation: StaleGroup (not recorded).
  Result<> remove(GroupHandle handle);
  // The group, or nothing after recording StaleGroup as the pending failure (replacing an
  // earlier one).
  Group* get(GroupHandle handle) noexcept;
  // Records a failure unless one is pending already.
  void fail(DeliveryError error) noexcept;

  std::optional<DeliveryError> pending_failure() const noexcept { return pending_failure_; }
  void set_limit(std::size_t limit) noexcept { limit_ = limit; }
  std::size_t limit() const noexcept { return limit_; }
  // Occupied slots.
  std::size_t len() const noexcept;

 private:
  struct Slot {
    std::optional<Group> group;
    std::uint64_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
  std::size_t limit_ = SIZE_MAX;
  std::optional<DeliveryError> pending_failure_;
};

// The part of one socket in its peer's group.
class Flow {
 public:
  bool bound() const noexcept { return bound_; }
  GroupHandle handle() const noexcept { return handle_; }
  std::uint64_t in_flight() const noexcept { return in_flight_; }
  bool ready() const noexcept { return ready_; }
  std::size_t record_count() const noexcept { return records_.len(); }

  // Reserves the records a send buffer of this capacity can need.
  Result<> bind(GroupHandle handle, std::size_t send_capacity);
  // The records for a send buffer that grew or shrank back: more room at once, less only once
  // none is held.
  Result<> fit_send_capacity(std::size_t send_capacity);
  // After the socket reset: the records go, their bytes are released from the group at the
  // next call that reaches it.
  void reset() noexcept;
  Result<> emitted(Group& group, SeqNumber seq, std::size_t length, Instant now);
  Result<> acknowledged(Group& group, SeqNumber ack, SeqNumber previous_una, std::size_t count, Instant now);
  Result<> set_ready(Group& group, bool ready) noexcept;
  Result<> detach(Group& group) noexcept;
  // Leaves the group without a group to settle with (it is gone).
  void unbind() noexcept;

  std::optional<bool> started_on_idle;  // the first SYN found the group idle
  std::optional<bool> recovery_cause;   // true: timer expiry, false: fast retransmit

 private:
  Result<> release_pending(Group& group) noexcept;

  bool bound_ = false;
  GroupHandle handle_;
  storage::RingBuffer<Record> records_;
  std::optional<SeqNumber> highest_end_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t pending_release_ = 0;
  bool ready_ = false;
  bool ready_release_pending_ = false;
};

// Counts a retransmission episode in the group's statistics.
void observe_transition(Group& group, const RecoveryTransition& transition, Instant now) noexcept;
// Counts one duplicate-SACK report of `bytes`.
void count_dsack(Group& group, std::uint64_t bytes) noexcept;
// A recovery episode of one flow proved needless (every byte it sent again arrived twice):
// when a resend of that episode ended the group's startup and no other resend has been
// counted since (`retransmitted_before`: the group's figure when the episode began,
// `resent`: the bytes the episode sent again), the startup goes on (RFC 4015). True when
// it did.
bool undo_startup_end(Group& group, std::uint64_t retransmitted_before, std::uint64_t resent) noexcept;
// The ACK of our SYN|ACK measured the path: it seeds the group's RTT.
void seed_handshake_rtt(Group& group, std::uint64_t rtt_micros, bool started_on_idle, Instant now) noexcept;

namespace recovery {
// The bytes a segment's first SACK block reports as duplicate (RFC 2883 section 4).
std::optional<std::uint64_t> dsack_bytes(SeqNumber ack, SeqNumber highest_sent,
                                         const wire::tcp::SackRanges& blocks);
}  // namespace recovery

}  // namespace brastack::socket::tcp::delivery
