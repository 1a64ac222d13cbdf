/*
 * Estimates how fast a group of flows delivers data and how long its round trip takes, and turns
 * both into the target_bytes of a Report. Flow::emitted stamps sent bytes into records;
 * Flow::acknowledged retires them, passing each finished record through Group::count_delivered and
 * then Group::sample. Group::update takes in the current inputs, runs the periodic round-trip
 * probe and recomputes the target. Flows write straight into the counters of the Group they are
 * passed, so a flow needs the same group from its first emission until detach. Groups owns the
 * groups and detects outdated handles by generation.
 */
#include "brastack/socket/tcp/delivery.hpp"

#include <algorithm>
#include <limits>

namespace brastack::socket::tcp::delivery {

namespace delivery_detail {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t MICROS_PER_SECOND = 1000000;
// The count has to exceed this, so startup ends at the third stalled cycle in a row.
constexpr std::uint64_t STALL_LIMIT = 2;

std::uint64_t saturate(unsigned __int128 value) noexcept {
  return value > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(value);
}

// a × b / divisor, rounded up, saturating.
std::uint64_t mul_div_ceil(std::uint64_t a, std::uint64_t b, std::uint64_t divisor) noexcept {
  // The 128-bit product cannot overflow, even with the rounding term added. The divisor must not
  // be zero. For 3 × 5 / 4 this gives (15 + 3) / 4 = 4.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return saturate((product + divisor - 1) / divisor);
}

std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t divisor) noexcept {
  return saturate(static_cast<unsigned __int128>(a) * b / divisor);
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return saturate(static_cast<unsigned __int128>(a) * b);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Comparing against U64_MAX - b keeps the test itself from wrapping.
  return a > U64_MAX - b ? U64_MAX : a + b;
}

std::uint64_t micros_between(Instant later, Instant earlier) noexcept {
  // Times in the wrong order give zero instead of a wrapped, huge span.
  return later > earlier ? (later - earlier).total_micros() : 0;
}

// Adds to a recovery counter, saturating and flagging it.
void add_counter(std::uint64_t& counter, std::uint64_t amount, bool& saturated) noexcept {
  if (counter > U64_MAX - amount) {
    counter = U64_MAX;
    saturated = true;
  } else {
    counter += amount;
  }
}

}  // namespace delivery_detail

using namespace delivery_detail;

std::string_view to_string(DeliveryError error) {
  switch (error) {
    case DeliveryError::Capacity: return "Capacity";
    case DeliveryError::StaleGroup: return "StaleGroup";
    case DeliveryError::Sequence: return "Sequence";
    case DeliveryError::Accounting: return "Accounting";
  }
  return "Accounting";
}

std::uint64_t delivery_memory_reservation(std::uint64_t buffer_bytes) noexcept {
  // A started RECORD_BYTES counts as a whole record. The fixed part is charged even for an empty
  // buffer, so 0 bytes reserve 776.
  const std::uint64_t records = buffer_bytes / RECORD_BYTES + (buffer_bytes % RECORD_BYTES != 0 ? 1 : 0);
  return records * 80 + 776;
}

// --- Group ---

Group::Group(std::uint64_t backing_capacity, Instant now) noexcept
    : backing_(backing_capacity),
      next_probe_due_(now + PROBE_INTERVAL),
      delivered_time_(now),
      first_sent_time_(now),
      last_sample_time_(now),
      aggregation_start_(now) {}

Result<> Group::admit(std::uint64_t bytes) noexcept {
  // On overflow retained_ is left as it was. The sum only bridges the time to the next update,
  // which overwrites it with retained_bytes.
  if (retained_ > U64_MAX - bytes) return std::unexpected(DeliveryError::Accounting);
  retained_ += bytes;
  return {};
}

// Discards the path estimates and restarts startup from the initial window, while delivery and
// recovery counters go on. The new reset_epoch_ makes sample ignore records that were stamped
// before this point.
void Group::reset_estimate(Instant now) noexcept {
  min_rtt_.reset();
  loaded_rtt_.reset();
  max_rate_ = 0;
  rate_slots_ = {};
  extra_slots_ = {};
  startup_ = true;
  startup_ended_by_resend_at_.reset();
  hold_ = false;
  startup_window_ = initial_window_;
  full_rate_baseline_ = 0;
  stall_cycles_ = 0;
  ++reset_epoch_;
  last_sample_time_ = now;
  phase_ = Phase::Normal;
  next_probe_due_ = now + PROBE_INTERVAL;
}

// Gives up on a probe that found no usable round trip in time: min_rtt_ stays, the old target
// returns, and hold_ keeps recompute from raising it until a later measurement clears the flag.
void Group::end_probe_by_deadline(Instant now) noexcept {
  phase_ = Phase::Normal;
  target_ = saved_target_;
  hold_ = true;
  next_probe_due_ = now + PROBE_INTERVAL;
}

Result<Report> Group::update(Instant now, const GroupInputs& inputs) {
  const std::uint64_t b = inputs.retained_bytes;
  const std::uint64_t c = inputs.backing_capacity;
  const std::uint64_t m = inputs.mss;
  retained_ = b;
  if (m != mss_ || c != backing_) {
    // Ten segments, but no more than the larger of two segments and MIN_INITIAL_WINDOW, and never
    // above the backing capacity. Recomputed only when the segment size or the capacity changes.
    initial_window_ = std::min({c, sat_mul(10, m), std::max(sat_mul(2, m), MIN_INITIAL_WINDOW)});
  }
  backing_ = c;
  socket_rto_ = inputs.socket_rto_micros;
  deadline_ = inputs.deadline;
  mss_ = m;
  // Set once here; afterwards count_delivered grows it and reset_estimate sets it back.
  if (!startup_window_) startup_window_ = initial_window_;

  if (ready_count_ > 0) {
    // Only a group with a ready flow starts a probe or drops an old estimate, since an idle one
    // could not gather new samples.
    if (now >= last_sample_time_ + STALE_ESTIMATE) {
      reset_estimate(now);
    } else if (phase_ == Phase::Normal && min_rtt_ && now >= next_probe_due_) {
      ++probe_count_;
      probe_id_ = probe_count_;
      probe_min_rtt_.reset();
      // Half of what the path holds at the minimum round trip, but at least four segments. With
      // 40000 µs, 1000000 bytes per second and 1460-byte segments that is max(20000, 5840) =
      // 20000.
      probe_inflight_target_ =
          std::max(mul_div_ceil(*min_rtt_, max_rate_, MICROS_PER_SECOND) / 2, sat_mul(4, m));
      const std::uint64_t recent_rtt = latest_rtt_.value_or(*min_rtt_);
      const std::uint64_t span = std::max(sat_mul(2, socket_rto_), sat_mul(4, recent_rtt));
      // The probe may last two retransmission timeouts or four recent round trips, whichever is
      // longer. The cap keeps the span well inside a signed 64-bit count, and an earlier deadline_
      // shortens it.
      probe_deadline_ = now + Duration::from_micros(std::min<std::uint64_t>(
                                  span, std::numeric_limits<std::int64_t>::max() / 2));
      if (deadline_ && *deadline_ < probe_deadline_) probe_deadline_ = *deadline_;
      saved_target_ = target_;
      saved_cycle_ = cycle_count_;
      // With little enough data retained there is nothing to drain, so holding starts at once.
      if (b <= probe_inflight_target_) {
        phase_ = Phase::ProbeHolding;
        probe_hold_start_ = now;
      } else {
        phase_ = Phase::ProbeDraining;
      }
    }
  }

  if (phase_ != Phase::Normal) {
    // Rising above the probe target spoils the measurement: the round trips gathered so far are
    // thrown away and holding starts anew once the data has drained.
    if (b > probe_inflight_target_) {
      phase_ = Phase::ProbeDraining;
      probe_min_rtt_.reset();
    } else if (phase_ == Phase::ProbeDraining) {
      phase_ = Phase::ProbeHolding;
      probe_hold_start_ = now;
      saved_cycle_ = cycle_count_;
    }
    // A probe succeeds after PROBE_HOLD has passed, a delivery cycle has ended since holding
    // began, and a round trip was measured. Its result replaces min_rtt_ even when larger, which
    // is how a longer path gets noticed.
    if (phase_ == Phase::ProbeHolding &&
        micros_between(now, probe_hold_start_) >= PROBE_HOLD.total_micros() && cycle_count_ > saved_cycle_ &&
        probe_min_rtt_) {
      phase_ = Phase::Normal;
      target_ = saved_target_;
      hold_ = false;
      min_rtt_ = probe_min_rtt_;
      next_probe_due_ = now + PROBE_INTERVAL;
    }
    // Checked after the success test, so a probe that completes exactly at its deadline still
    // counts.
    if (phase_ != Phase::Normal && now >= probe_deadline_) end_probe_by_deadline(now);
  }

  recompute();
  return report(now);
}

Report Group::report(Instant) const noexcept {
  Report out;
  // A wake-up is asked for only during a probe, so that its deadline is noticed even without
  // traffic.
  if (ready_count_ > 0 && phase_ != Phase::Normal) out.wake_at = probe_deadline_;
  out.recovery = recovery_;
  out.propagation_rtt_micros = min_rtt_;
  out.target_bytes = target_;
  out.delivered_bytes = delivered_;
  out.retransmitted_payload_bytes = retransmitted_;
  out.original_outstanding_bytes = in_flight_;
  out.bytes_per_second = max_rate_;
  out.startup = startup_;
  return out;
}

void Group::recompute() noexcept {
  const std::uint64_t c = backing_;
  if (phase_ != Phase::Normal) {
    // During a probe the target is pinned low, whatever the estimates say.
    target_ = std::min(c, probe_inflight_target_);
    return;
  }
  const std::uint64_t startup_cap = startup_window_.value_or(initial_window_);
  if (max_rate_ == 0 || !min_rtt_) {
    // Without both a rate and a round trip there is nothing to compute from, so the window alone
    // decides.
    target_ = std::min(c, startup_ && startup_window_ ? *startup_window_ : initial_window_);
    return;
  }
  // Sized by the round trip under load, within a few times the minimum.
  const std::uint64_t rtt =
      std::clamp(loaded_rtt_.value_or(*min_rtt_), *min_rtt_, sat_mul(*min_rtt_, LOADED_RTT_CAP_FACTOR));
  // The bytes in transit at full rate: 10000000 bytes per second over 20000 µs make 200000.
  // Startup doubles this below to leave room for the rate to grow.
  const std::uint64_t bdp = mul_div_ceil(max_rate_, rtt, MICROS_PER_SECOND);
  const std::uint64_t largest_extra = *std::max_element(extra_slots_.begin(), extra_slots_.end());
  // The allowance for bursty acknowledgements is limited to one bdp and to what
  // AGGREGATION_WINDOW_MICROS can deliver, so one odd burst cannot inflate the target.
  const std::uint64_t extra =
      std::min({largest_extra, bdp, mul_div_ceil(max_rate_, AGGREGATION_WINDOW_MICROS, MICROS_PER_SECOND)});
  std::uint64_t t = sat_add(sat_add(extra, sat_mul(bdp, startup_ ? 2 : 1)), TARGET_HEADROOM_BYTES);
  const std::uint64_t floor = startup_ ? initial_window_ : MIN_TARGET_BYTES;
  // The capacity is applied after the floor, so a small backing wins over the minimum.
  t = std::min(c, std::max(t, floor));
  if (startup_) t = std::min(t, startup_cap);
  // Under hold_ the target may fall but not rise.
  if (hold_ && t > target_) return;
  target_ = t;
}

void Group::count_retransmitted(std::uint64_t bytes, std::optional<bool> cause) noexcept {
  // cause tells a timeout (true) from a fast retransmission (false); without one the bytes are
  // counted as unclassified.
  bool& saturated = recovery_.recovery_counters_saturated;
  if (!cause) {
    add_counter(recovery_.unclassified_retransmitted_payload_bytes, bytes, saturated);
  } else if (*cause) {
    add_counter(recovery_.timeout_retransmitted_payload_bytes, bytes, saturated);
  } else {
    add_counter(recovery_.fast_retransmitted_payload_bytes, bytes, saturated);
  }
  // Keeps the total from before this resend, which undo_startup_end compares with its own starting
  // point. It has to be read before retransmitted_ grows.
  if (startup_) startup_ended_by_resend_at_ = retransmitted_;
  retransmitted_ = sat_add(retransmitted_, bytes);
  startup_ = false;
  recompute();
}

Result<> Group::count_delivered(std::uint64_t bytes, Instant now) {
  // Both checks come before the first change, so a failure leaves the counters intact.
  if (bytes > in_flight_ || delivered_ > U64_MAX - bytes) return std::unexpected(DeliveryError::Accounting);
  in_flight_ -= bytes;
  delivered_ += bytes;
  if (bytes > 0) {
    delivered_time_ = now;
    took_at_ = now;
    // Each delivered byte adds one byte to the window, so a fully used window doubles per round
    // trip, up to the backing capacity.
    if (startup_)
      startup_window_ = std::min(backing_, sat_add(startup_window_.value_or(initial_window_), bytes));
  }
  return {};
}

// Expects delivered_ to include the record's bytes already, so count_delivered has to run first.
Result<> Group::sample(const Record& record, Instant now) {
  if (record.reset_epoch != reset_epoch_) return {};
  if (now < record.sent_time || record.sent_time < record.first_sent_time || now < record.delivered_time) {
    return std::unexpected(DeliveryError::Sequence);
  }
  // An acknowledgement of resent data may answer either copy, so such a record gives no round
  // trip, though it still gives a rate.
  if (!record.retransmitted) {
    const std::uint64_t rtt = (now - record.sent_time).total_micros();
    if (phase_ != Phase::Normal && record.probe_id == probe_id_ && record.probe &&
        retained_ <= probe_inflight_target_) {
      probe_min_rtt_ = probe_min_rtt_ ? std::min(*probe_min_rtt_, rtt) : rtt;
    }
    if (rtt != 0) {
      latest_rtt_ = rtt;
      // A moving average with weight 1/8 for the new value: 40000 followed by 48000 gives (280000
      // + 48000) / 8 = 41000.
      loaded_rtt_ = loaded_rtt_ ? (7 * *loaded_rtt_ + rtt) / 8 : rtt;
      min_rtt_ = min_rtt_ ? std::min(*min_rtt_, rtt) : rtt;
      // A record sent with nothing else outstanding measures the bare path just as a probe would,
      // so the next probe is put off and the hold released.
      if (phase_ == Phase::Normal && record.probe) {
        hold_ = false;
        next_probe_due_ = now + PROBE_INTERVAL;
      }
    }
  }
  if (record.sent_time > first_sent_time_) first_sent_time_ = record.sent_time;
  // The longer of the sending and the acknowledging span is used, so neither a burst of sends nor
  // of acknowledgements overstates the rate. 100000 bytes over 50000 µs give 2000000 per second.
  const std::uint64_t interval = std::max((record.sent_time - record.first_sent_time).total_micros(),
                                          (now - record.delivered_time).total_micros());
  if (interval == 0) return {};
  // Data cannot be sent and acknowledged in less than the minimum round trip, so a shorter
  // interval would give too high a rate. Under hold_ the minimum itself is unconfirmed and rejects
  // nothing.
  if (min_rtt_ && interval < *min_rtt_ && !hold_) return {};
  if (delivered_ < record.delivered) return std::unexpected(DeliveryError::Accounting);
  const unsigned __int128 rate128 =
      static_cast<unsigned __int128>(delivered_ - record.delivered) * MICROS_PER_SECOND / interval;
  if (rate128 > U64_MAX) return std::unexpected(DeliveryError::Accounting);
  const auto rate = static_cast<std::uint64_t>(rate128);

  // The epoch differs when the group ran out of ready flows while the record was in flight.
  const bool app_limited =
      record.app_limited || record.app_limited_epoch != app_limited_epoch_ || ready_count_ == 0;
  // A rate limited by the application shows only a lower bound of the path, so it counts only when
  // it reaches the current maximum.
  if (app_limited && rate < max_rate_) return {};

  // The record was stamped after the previous cycle's mark, so about one round trip has passed.
  // Each new cycle clears the oldest of three slots, which lets a rate that is no longer reached
  // expire.
  if (record.delivered >= next_cycle_delivered_) {
    ++cycle_count_;
    next_cycle_delivered_ = delivered_;
    slot_index_ = (slot_index_ + 1) % 3;
    rate_slots_[slot_index_] = 0;
    extra_slots_[slot_index_] = 0;
    if (!app_limited && startup_) {
      const unsigned __int128 grown = static_cast<unsigned __int128>(max_rate_) * 100;
      const unsigned __int128 needed = static_cast<unsigned __int128>(full_rate_baseline_) * 125;
      // Startup goes on while the rate grows by at least a quarter: a baseline of 1000000 needs
      // 1250000. max_rate_ does not yet include the current sample here.
      if (grown < needed) {
        if (stall_cycles_ < 255) ++stall_cycles_;
        if (stall_cycles_ > STALL_LIMIT) {
          startup_ = false;
          // Startup ended for lack of growth, so undo_startup_end must not revive it.
          startup_ended_by_resend_at_.reset();
        }
      } else {
        full_rate_baseline_ = max_rate_;
        stall_cycles_ = 0;
      }
    }
  }
  rate_slots_[slot_index_] = std::max(rate_slots_[slot_index_], rate);
  max_rate_ = *std::max_element(rate_slots_.begin(), rate_slots_.end());

  const std::uint64_t expected =
      mul_div(micros_between(now, aggregation_start_), max_rate_, MICROS_PER_SECOND);
  const std::uint64_t got = delivered_ > aggregation_delivered_ ? delivered_ - aggregation_delivered_ : 0;
  // Measures how far deliveries run ahead of the estimated rate. At 2000000 bytes per second,
  // 10000 µs predict 20000 bytes; 26000 delivered leave an extra of 6000. Falling back to the
  // prediction starts a new measurement.
  if (got <= expected) {
    aggregation_start_ = now;
    aggregation_delivered_ = delivered_;
  } else {
    const std::uint64_t limit = min_rtt_ ? mul_div_ceil(*min_rtt_, max_rate_, MICROS_PER_SECOND) : 0;
    const std::uint64_t extra = std::min(got - expected, limit);
    extra_slots_[slot_index_] = std::max(extra_slots_[slot_index_], extra);
  }
  // Skipped samples return before this line, so they do not keep an estimate from going stale.
  last_sample_time_ = now;
  recompute();
  return {};
}

Result<> Group::change_ready(bool ready) noexcept {
  if (ready) {
    if (ready_count_ == U64_MAX) return std::unexpected(DeliveryError::Accounting);
    ++ready_count_;
    return {};
  }
  if (ready_count_ == 0) return std::unexpected(DeliveryError::Accounting);
  // The last ready flow has gone, so records still in flight are treated as limited by the
  // application.
  if (--ready_count_ == 0) ++app_limited_epoch_;
  return {};
}

// A fast retransmission only adds to its counter; the timing fields below describe timeouts alone.
void observe_transition(Group& group, const RecoveryTransition& transition, Instant now) noexcept {
  RecoveryStats& stats = group.recovery_;
  bool& saturated = stats.recovery_counters_saturated;
  if (transition.kind == RecoveryTransition::Kind::FastRetransmit) {
    add_counter(stats.fast_retransmit_transitions, 1, saturated);
    return;
  }
  add_counter(stats.timeout_retransmit_transitions, 1, saturated);
  const std::uint64_t delay = transition.delay_micros;
  stats.timeout_selected_rto_last_micros = delay;
  stats.timeout_selected_rto_min_micros =
      std::min(stats.timeout_selected_rto_min_micros.value_or(delay), delay);
  stats.timeout_selected_rto_max_micros =
      std::max(stats.timeout_selected_rto_max_micros.value_or(delay), delay);
  stats.timeout_dispatch_overdue_max_micros =
      std::max(stats.timeout_dispatch_overdue_max_micros, (now - transition.expired_at).total_micros());
}

void count_dsack(Group& group, std::uint64_t bytes) noexcept {
  RecoveryStats& stats = group.recovery_;
  add_counter(stats.dsack_reports, 1, stats.recovery_counters_saturated);
  add_counter(stats.dsack_reported_bytes, bytes, stats.recovery_counters_saturated);
}

// Revives startup only if a resend ended it at or after retransmitted_before, and no more than
// resent bytes were retransmitted since. With 5000 before and 1460 resent, the mark is 5000 and
// the total 6460, so startup resumes; a further resend of other data would prevent it.
bool undo_startup_end(Group& group, std::uint64_t retransmitted_before, std::uint64_t resent) noexcept {
  const auto ended_at = group.startup_ended_by_resend_at_;
  if (group.startup_ || !ended_at || *ended_at < retransmitted_before ||
      group.retransmitted_ - std::min(group.retransmitted_, retransmitted_before) > resent) {
    return false;
  }
  group.startup_ = true;
  group.startup_ended_by_resend_at_.reset();
  group.recompute();
  return true;
}

void seed_handshake_rtt(Group& group, std::uint64_t rtt_micros, bool started_on_idle, Instant now) noexcept {
  group.latest_rtt_ = rtt_micros;
  group.min_rtt_ = group.min_rtt_ ? std::min(*group.min_rtt_, rtt_micros) : rtt_micros;
  // With nothing outstanding the handshake measured an unloaded path, so it stands in for a probe.
  // loaded_rtt_ is left to real data.
  if (started_on_idle && group.in_flight_ == 0 && group.retained_ == 0 && group.phase_ == Phase::Normal) {
    group.hold_ = false;
    group.next_probe_due_ = now + PROBE_INTERVAL;
  }
}

// --- Groups ---

Result<GroupHandle> Groups::insert(std::uint64_t backing_capacity, Instant now) {
  // A freed slot is reused first. remove already advanced its generation, so handles to the former
  // group stay invalid.
  if (!free_.empty()) {
    const std::size_t index = free_.back();
    free_.pop_back();
    slots_[index].group.emplace(backing_capacity, now);
    return GroupHandle{index, slots_[index].generation};
  }
  if (slots_.size() >= limit_) return std::unexpected(DeliveryError::Capacity);
  try {
    slots_.push_back(Slot{});
    // Room for every slot index is reserved here, so that remove can put one back without
    // allocating.
    free_.reserve(slots_.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(DeliveryError::Capacity);
  }
  slots_.back().group.emplace(backing_capacity, now);
  return GroupHandle{slots_.size() - 1, 0};
}

// Returns null for an outdated handle and also records the failure in pending_failure_, for
// callers that cannot return an error.
Group* Groups::get(GroupHandle handle) noexcept {
  if (handle.index < slots_.size()) {
    Slot& slot = slots_[handle.index];
    if (slot.generation == handle.generation && slot.group) return &*slot.group;
  }
  pending_failure_ = DeliveryError::StaleGroup;
  return nullptr;
}

Result<> Groups::admit(GroupHandle handle, std::uint64_t bytes) {
  Group* group = get(handle);
  if (group == nullptr) return std::unexpected(DeliveryError::StaleGroup);
  return group->admit(bytes);
}

Result<Report> Groups::update(GroupHandle handle, Instant now, const GroupInputs& inputs) {
  Group* group = get(handle);
  if (group == nullptr) return std::unexpected(DeliveryError::StaleGroup);
  return group->update(now, inputs);
}

// Flows have to detach first: a group with bytes in flight is refused. The handle is checked here
// without get, so a stale one is reported only through the result.
Result<> Groups::remove(GroupHandle handle) {
  if (handle.index >= slots_.size() || slots_[handle.index].generation != handle.generation) {
    return std::unexpected(DeliveryError::StaleGroup);
  }
  Slot& slot = slots_[handle.index];
  if (!slot.group || slot.group->in_flight() != 0) return std::unexpected(DeliveryError::Accounting);
  slot.group.reset();
  ++slot.generation;
  free_.push_back(handle.index);
  return {};
}

void Groups::fail(DeliveryError error) noexcept {
  // The first pending error is kept, as later ones may merely follow from it.
  if (!pending_failure_) pending_failure_ = error;
}

std::size_t Groups::len() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.group.has_value(); }));
}

// --- Flow ---

namespace delivery_detail {

// One record per started RECORD_BYTES of the send buffer, and two for records closed early.
std::size_t records_for(std::size_t send_capacity) noexcept {
  // A buffer of two and a half RECORD_BYTES gets 3 + 2 = 5 records.
  return send_capacity / RECORD_BYTES + (send_capacity % RECORD_BYTES != 0 ? 1 : 0) + 2;
}

}  // namespace delivery_detail

// Allocates all records up front and fails on a flow that is already bound. The group itself is
// not touched until the first emission or readiness change.
Result<> Flow::bind(GroupHandle handle, std::size_t send_capacity) {
  if (bound_) return std::unexpected(DeliveryError::Accounting);
  try {
    records_ = storage::RingBuffer<Record>(records_for(send_capacity));
    records_.allocate();
  } catch (const std::bad_alloc&) {
    return std::unexpected(DeliveryError::Capacity);
  }
  bound_ = true;
  handle_ = handle;
  return {};
}

Result<> Flow::fit_send_capacity(std::size_t send_capacity) {
  if (!bound_) return {};
  const std::size_t capacity = records_for(send_capacity);
  // A smaller ring is taken only when no records are held; until then the larger one stays and a
  // later call may shrink it.
  if (capacity == records_.capacity() || (capacity < records_.capacity() && !records_.is_empty())) return {};
  // Allocated here, as at the bind, so that recording an emission never allocates.
  try {
    if (capacity > records_.capacity()) {
      records_.grow(capacity);
    } else {
      // Built aside and moved in, so a failed allocation leaves the old ring in place.
      storage::RingBuffer<Record> fitted(capacity);
      fitted.allocate();
      records_ = std::move(fitted);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(DeliveryError::Capacity);
  }
  return {};
}

// Has no group at hand, so what the flow owes it is parked in pending_release_ and
// ready_release_pending_. The next call that gets the group settles this through release_pending.
void Flow::reset() noexcept {
  records_.clear();
  highest_end_.reset();
  pending_release_ = sat_add(pending_release_, in_flight_);
  in_flight_ = 0;
  if (ready_) {
    ready_ = false;
    ready_release_pending_ = true;
  }
  recovery_cause.reset();
}

// Runs first in each method that takes the group, so its counters are right before new bytes or
// readiness are added.
Result<> Flow::release_pending(Group& group) noexcept {
  if (pending_release_ != 0) {
    if (pending_release_ > group.in_flight_) return std::unexpected(DeliveryError::Accounting);
    group.in_flight_ -= pending_release_;
    pending_release_ = 0;
  }
  if (ready_release_pending_) {
    ready_release_pending_ = false;
    if (auto changed = group.change_ready(false); !changed) return changed;
  }
  return {};
}

Result<> Flow::emitted(Group& group, SeqNumber seq, std::size_t length, Instant now) {
  if (auto released = release_pending(group); !released) return released;
  if (length == 0) return {};
  const SeqNumber end = seq + length;
  // Splits an emission at the highest byte sent so far. With highest_end_ 5000, a send of 1500
  // bytes from 4000 counts 1000 as retransmitted and 500 as new.
  if (highest_end_ && seq < *highest_end_) {
    const std::uint64_t overlap = wire::tcp::min(end, *highest_end_) - seq;
    group.count_retransmitted(overlap, recovery_cause);
    for (std::size_t i = 0; i < records_.len(); ++i) {
      Record& record = records_.at(i);
      // The whole record is marked even when only part of it was resent, since its round trip can
      // no longer be told apart.
      if (record.start < end && seq < record.end) record.retransmitted = true;
    }
  }
  const SeqNumber new_start = highest_end_ ? wire::tcp::max(seq, *highest_end_) : seq;
  if (!(end > new_start)) return {};
  const std::uint64_t new_bytes = end - new_start;

  Record* last = records_.is_empty() ? nullptr : &records_.at(records_.len() - 1);
  // Small sends share the last record until it holds RECORD_BYTES or was partly acknowledged; this
  // bounds the number of records by the buffer size.
  const bool fresh = last == nullptr || last->bytes >= RECORD_BYTES || last->closed;
  if (fresh && records_.is_full()) return std::unexpected(DeliveryError::Capacity);

  const bool was_idle = group.in_flight_ == 0;
  // Restarts both clocks after an idle period, which would otherwise be counted as slow delivery.
  if (was_idle) {
    group.delivered_time_ = now;
    group.first_sent_time_ = now;
  }
  bool probe = false;
  std::uint64_t probe_id = 0;
  switch (group.phase_) {
    // The data was sent on an idle group with nothing else retained, so its round trip is free of
    // queueing by this group.
    case Phase::Normal: probe = was_idle && group.retained_ <= new_bytes; break;
    case Phase::ProbeHolding:
      probe = group.retained_ <= group.probe_inflight_target_;
      probe_id = group.probe_id_;
      break;
    case Phase::ProbeDraining: probe_id = group.probe_id_; break;
  }
  if (group.in_flight_ > U64_MAX - new_bytes) return std::unexpected(DeliveryError::Accounting);
  group.in_flight_ += new_bytes;

  Record* record = last;
  if (fresh) {
    record = records_.enqueue_one();
    *record = Record{};
    record->start = new_start;
  }
  record->bytes += new_bytes;
  // Extending a record renews its stamps, so its sample is measured from the latest send in it.
  record->sent_time = now;
  record->delivered = group.delivered_;
  record->delivered_time = group.delivered_time_;
  record->first_sent_time = group.first_sent_time_;
  record->app_limited_epoch = group.app_limited_epoch_;
  record->reset_epoch = group.reset_epoch_;
  record->probe_id = probe_id;
  record->end = end;
  record->probe = probe;
  record->app_limited = group.ready_count_ == 0;
  record->closed = false;

  highest_end_ = end;
  in_flight_ += new_bytes;
  return {};
}

Result<> Flow::acknowledged(Group& group, SeqNumber ack, SeqNumber previous_una, std::size_t count,
                            Instant now) {
  if (auto released = release_pending(group); !released) return released;
  if (!highest_end_ || count == 0) return {};
  // An acknowledgement beyond the recorded data is cut to highest_end_; an old or repeated one
  // gives a span of zero or less and changes nothing.
  const SeqNumber covered = wire::tcp::min(ack, *highest_end_);
  const std::int32_t span = covered.distance(previous_una);
  if (span <= 0) return {};
  const std::uint64_t newly = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(span));
  const SeqNumber acked_end = previous_una + static_cast<std::size_t>(newly);

  SeqNumber point = previous_una;
  while (!records_.is_empty()) {
    Record& front = *records_.peek_one();
    // Records leave only when fully acknowledged. With previous_una 1000, acked_end 4000 and
    // records ending at 2500 and 5000, the first is counted with 1500 bytes and sampled; the other
    // 1500 bytes are counted below without a sample.
    if (front.end > acked_end) break;
    if (front.end < point) return std::unexpected(DeliveryError::Sequence);
    if (auto counted = group.count_delivered(front.end - point, now); !counted) return counted;
    point = front.end;
    // Copied because the dequeue gives up the slot that front refers to.
    const Record record = front;
    records_.dequeue_one();
    if (auto sampled = group.sample(record, now); !sampled) return sampled;
  }
  if (acked_end > point) {
    if (auto counted = group.count_delivered(acked_end - point, now); !counted) return counted;
    if (!records_.is_empty()) {
      Record& front = *records_.peek_one();
      // Closed so that a later emission opens a new record instead of extending a partly
      // acknowledged one.
      if (acked_end > front.start) front.closed = true;
    }
  }
  if (newly > in_flight_) return std::unexpected(DeliveryError::Accounting);
  // Matches what the count_delivered calls above took from the group, keeping the flow's share
  // equal to its part of the group's total.
  in_flight_ -= newly;
  return {};
}

Result<> Flow::set_ready(Group& group, bool ready) noexcept {
  if (auto released = release_pending(group); !released) return released;
  // Repeated calls have no effect, so each flow counts at most once in ready_count_.
  if (ready == ready_) return {};
  if (auto changed = group.change_ready(ready); !changed) return changed;
  ready_ = ready;
  return {};
}

// Gives the flow's bytes in flight and its readiness back to the group before unbinding, which
// Groups::remove relies on.
Result<> Flow::detach(Group& group) noexcept {
  if (auto released = release_pending(group); !released) return released;
  if (in_flight_ > group.in_flight_) return std::unexpected(DeliveryError::Accounting);
  group.in_flight_ -= in_flight_;
  if (ready_) {
    if (auto changed = group.change_ready(false); !changed) return changed;
  }
  unbind();
  return {};
}

// Forgets the group without returning anything to it; while the group lives, detach is the way
// out.
void Flow::unbind() noexcept {
  records_ = storage::RingBuffer<Record>();
  highest_end_.reset();
  in_flight_ = 0;
  pending_release_ = 0;
  ready_ = false;
  ready_release_pending_ = false;
  bound_ = false;
  started_on_idle.reset();
  recovery_cause.reset();
}

namespace recovery {

// Returns the length of the duplicate range reported by the first block, or nothing when that
// block is an ordinary selective acknowledgement.
std::optional<std::uint64_t> dsack_bytes(SeqNumber ack, SeqNumber highest_sent,
                                         const wire::tcp::SackRanges& blocks) {
  if (!blocks[0]) return std::nullopt;
  const SeqNumber left(blocks[0]->first), right(blocks[0]->second);
  // Rejects empty or reversed blocks, and those whose ends lie on different sides of the sequence
  // wraparound as seen from ack.
  if (right.distance(left) <= 0 || !(left.distance(ack) < right.distance(ack))) return std::nullopt;
  const std::uint64_t bytes = static_cast<std::uint64_t>(right.distance(left));
  // Data below ack was already acknowledged, so the report is a duplicate: with ack 5000, the
  // block 3000 to 4000 gives 1000.
  if (right <= ack) return bytes;
  if (!blocks[1]) return std::nullopt;
  const SeqNumber left2(blocks[1]->first), right2(blocks[1]->second);
  if (right2.distance(left2) <= 0 || !(left2.distance(ack) < right2.distance(ack))) return std::nullopt;
  // Above ack, the first block is a duplicate only if it lies inside the second: with ack 5000,
  // 7000 to 8000 within 6000 to 9000 gives 1000, provided 9000 was sent.
  if (left2 >= ack && right2 <= highest_sent && left2 <= left && right <= right2) return bytes;
  return std::nullopt;
}

}  // namespace recovery
}  // namespace brastack::socket::tcp::delivery
