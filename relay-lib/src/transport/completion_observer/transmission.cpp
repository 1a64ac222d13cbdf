/*
 * Folds completed samples into a running summary for one connection and logs it. A sample takes
 * one of three paths: its registration failed, its observation is missing, or a full observation
 * updates the counters, the distributions and the slowest acknowledged sample. Additions saturate
 * and share one sticky overflow flag. Exporting resets nothing, so each export is cumulative. The
 * summary does no locking and relies on its owner, here the observation task, to make its calls
 * one after another.
 */
#include "transport/completion_observer/transmission.hpp"

#include <limits>
#include <vector>

#include "platform/log.hpp"
#include "relay_lib/telemetry/packet_path.hpp"
#include "relay_lib/transport/completion_observer.hpp"

namespace relay_lib::transport::completion_observer::transmission {

using platform::Duration;
using platform::Instant;
using platform::log::Field;

namespace transmission_detail {

constexpr std::string_view COMPLETED_STAGE = "transport_recovery_completed";

// Stops at the maximum instead of wrapping. With the counter 2 below the maximum, adding 2 reaches
// it without the flag, while adding 5 also ends there but sets the flag.
void add_saturating(std::uint64_t& counter, std::uint64_t amount, bool& overflowed) {
  if (counter > std::numeric_limits<std::uint64_t>::max() - amount) {
    counter = std::numeric_limits<std::uint64_t>::max();
    overflowed = true;
  } else {
    counter += amount;
  }
}

// Microseconds from `from` to `to`, none when `to` precedes `from`.
std::optional<std::uint64_t> interval_micros(Instant from, Instant to, bool& overflowed) {
  // Keeps a reversed pair distinct from a zero interval: equal instants give 0, a reversed pair
  // gives nothing, and the caller decides how to count it.
  if (to < from) return std::nullopt;
  return saturating_micros(to - from, overflowed);
}

std::string optional_debug(const std::optional<Instant>& instant) {
  return instant ? "Some(" + debug_string(*instant) + ")" : "None";
}

std::string optional_debug(const std::optional<Duration>& duration) {
  // Prints the raw tick count, so the "ns" suffix holds only while Duration counts in nanoseconds.
  return duration ? "Some(" + std::to_string(duration->count()) + "ns)" : "None";
}

std::string optional_debug(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string refusal_debug(const std::optional<veltra_proto::connection::transmission_observation::TransmissionRefusalSnapshot>& refusal) {
  // No refusal of that kind prints as "None", so it can't be mistaken for a refusal whose numbers
  // are all zero.
  if (!refusal) return "None";
  return "Some(TransmissionRefusalSnapshot { at: " + debug_string(refusal->at) +
         ", accepted_unacknowledged_stream_bytes: " + std::to_string(refusal->accepted_unacknowledged_stream_bytes) +
         ", bytes_in_flight: " + std::to_string(refusal->bytes_in_flight) +
         ", congestion_window: " + std::to_string(refusal->congestion_window) +
         ", attempted_bytes: " + std::to_string(refusal->attempted_bytes) +
         ", model_rate_bytes_per_second: " + optional_debug(refusal->model_rate_bytes_per_second) +
         ", pacing_deadline: " + optional_debug(refusal->pacing_deadline) + " })";
}

std::string_view registration_error_name(RegistrationError error) {
  return veltra_proto::connection::transmission_observation::debug_name(error);
}

}  // namespace transmission_detail

// Keeps enough for a mean and a peak without storing values: adding 3, 8 and 5 gives count 3,
// total 16 and max 8. Count and total saturate separately, so once the overflow flag is set the
// mean may no longer be right.
void Distribution::add(std::uint64_t value, bool& overflowed) {
  transmission_detail::add_saturating(count, 1, overflowed);
  transmission_detail::add_saturating(total, value, overflowed);
  if (value > max) max = value;
}

std::uint64_t saturating_micros(Duration duration, bool& overflowed) {
  // The cast cuts toward zero, so 1999 ns gives 1 microsecond.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  // Must come before the unsigned casts, which would turn a negative value into a huge one. The
  // clamp to 0 does not set the overflow flag.
  if (micros < 0) return 0;
  // A nanosecond count always fits 64 bits here; the guard keeps the rule explicit.
  if (static_cast<unsigned long long>(micros) > std::numeric_limits<std::uint64_t>::max()) {
    overflowed = true;
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(micros);
}

std::string debug_string(Instant instant) {
  // The number counts from the clock's own epoch, so it is useful for differences between instants
  // of the same clock rather than as a time of day.
  return "Instant(" + std::to_string(instant.time_since_epoch().count()) + "ns)";
}

std::string debug_string(const Distribution& distribution) {
  return "Distribution { count: " + std::to_string(distribution.count) + ", total: " + std::to_string(distribution.total) +
         ", max: " + std::to_string(distribution.max) + " }";
}

std::string debug_string(const TransmissionObservation& o) {
  using transmission_detail::optional_debug;
  using transmission_detail::refusal_debug;
  // Returns std::string so that the result can be joined with + in the long expression below.
  auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  return "TransmissionObservation { registered_at: " + debug_string(o.registered_at) +
         ", unsent_bytes_at_registration: " + std::to_string(o.unsent_bytes_at_registration) +
         ", accepted_unacknowledged_stream_bytes_at_registration: " +
         std::to_string(o.accepted_unacknowledged_stream_bytes_at_registration) +
         ", bytes_in_flight_at_registration: " + std::to_string(o.bytes_in_flight_at_registration) +
         ", congestion_window_at_registration: " + std::to_string(o.congestion_window_at_registration) +
         ", rtt_at_registration: " + std::to_string(o.rtt_at_registration.count()) + "ns" +
         ", initial_data_completed_at: " + optional_debug(o.initial_data_completed_at) +
         ", initial_fin_completed_at: " + optional_debug(o.initial_fin_completed_at) +
         ", data_already_transmitted: " + flag(o.data_already_transmitted) +
         ", fin_already_transmitted: " + flag(o.fin_already_transmitted) +
         ", recovery_pending_at_registration: " + flag(o.recovery_pending_at_registration) +
         ", retransmission_frames: " + std::to_string(o.retransmission_frames) +
         ", retransmission_bytes: " + std::to_string(o.retransmission_bytes) +
         ", retransmission_fins: " + std::to_string(o.retransmission_fins) +
         ", congestion_refusals: " + std::to_string(o.congestion_refusals) +
         ", pacing_refusals: " + std::to_string(o.pacing_refusals) +
         ", first_refusal_at: " + optional_debug(o.first_refusal_at) +
         ", last_refusal_at: " + optional_debug(o.last_refusal_at) +
         ", first_congestion_refusal: " + refusal_debug(o.first_congestion_refusal) +
         ", last_congestion_refusal: " + refusal_debug(o.last_congestion_refusal) +
         ", first_pacing_refusal: " + refusal_debug(o.first_pacing_refusal) +
         ", last_pacing_refusal: " + refusal_debug(o.last_pacing_refusal) + ", overflowed: " + flag(o.overflowed) +
         ", zero_rtt_replayed: " + flag(o.zero_rtt_replayed) + ", zero_rtt_rejected: " + flag(o.zero_rtt_rejected) +
         ", clock_reversed: " + flag(o.clock_reversed) + " }";
}

std::string debug_string(const std::optional<WorstAcknowledged>& worst) {
  using transmission_detail::optional_debug;
  // Stays "None" until a first acknowledged sample with a usable clock has been recorded.
  if (!worst) return "None";
  return "Some(WorstAcknowledged { finish_to_ack: " + std::to_string(worst->finish_to_ack.count()) +
         "ns, finish_to_registration: " + std::to_string(worst->finish_to_registration.count()) +
         "ns, registration_to_initial_data: " + optional_debug(worst->registration_to_initial_data) +
         ", registration_to_initial_fin: " + optional_debug(worst->registration_to_initial_fin) +
         ", transmission: " + debug_string(worst->transmission) + " })";
}

void Summary::record(const veltra::Connection& connection, const PendingSample& sample, Outcome outcome,
                     Instant now) {
  std::optional<TransmissionObservation> observation;
  // The registration is dereferenced only when it succeeded. Otherwise the observation stays
  // empty, and record_observation looks at the registration error before it looks at the
  // observation.
  if (sample.registration) observation = connection.take_stream_transmission(*sample.registration);
  // The folding takes the connection's id and the observation as plain values, so it needs no live
  // connection.
  record_observation(connection.stable_id(), sample, observation, outcome, now);
}

void Summary::record_observation(std::uint64_t stable_connection_id, const PendingSample& sample,
                                 const std::optional<TransmissionObservation>& observation, Outcome outcome,
                                 Instant now) {
  namespace packet_path = telemetry::packet_path;
  using transmission_detail::add_saturating;
  using transmission_detail::interval_micros;
  const std::string_view outcome_name = to_string(outcome);
  // Each path below asks for a grant at most once per sample, and an untraced sample returns
  // before touching the shared record budget.
  auto trace_grant = [&]() -> std::optional<packet_path::RecordGrant> {
    if (!sample.traced) return std::nullopt;
    return packet_path::record();
  };
  // The fields every trace event of the completed stage starts with.
  auto trace_fields = [&](const packet_path::RecordGrant& grant) {
    return std::vector<Field>{{"trace_sequence", grant.trace_sequence},
                              {"trace_us", grant.trace_us},
                              {"stage", transmission_detail::COMPLETED_STAGE},
                              {"stable_connection_id", stable_connection_id},
                              {"stream_id", sample.stream_id},
                              {"outcome", outcome_name}};
  };

  // Without a registration there is nothing to measure, so the sample is counted under its reason
  // and goes no further. It enters neither registered nor censored, whatever its outcome was.
  if (!sample.registration) {
    const RegistrationError error = sample.registration.error();
    switch (error) {
      case RegistrationError::StreamUnavailable: add_saturating(unavailable_at_registration, 1, overflowed); break;
      case RegistrationError::Busy: add_saturating(busy, 1, overflowed); break;
      case RegistrationError::GenerationExhausted: add_saturating(generation_exhausted, 1, overflowed); break;
      case RegistrationError::ZeroRttRejected: add_saturating(zero_rtt_rejected_at_registration, 1, overflowed); break;
    }
    if (auto grant = trace_grant()) {
      auto fields = trace_fields(*grant);
      // Here "censored" describes the trace event only; the summary's censored counter is not
      // raised on this path.
      fields.insert(fields.end(),
                    {{"registration_error", transmission_detail::registration_error_name(error)}, {"censored", true}});
      platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "QUIC recovery registration unavailable",
                           std::span<const Field>(fields));
    }
    return;
  }
  // Registration succeeded but the connection returned no observation. The sample counts as a
  // missing snapshot and leaves the totals and distributions below untouched.
  if (!observation) {
    add_saturating(missing_snapshot, 1, overflowed);
    if (auto grant = trace_grant()) {
      auto fields = trace_fields(*grant);
      fields.emplace_back("snapshot", "missing");
      platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "QUIC recovery sample unavailable",
                           std::span<const Field>(fields));
    }
    return;
  }
  const TransmissionObservation& o = *observation;
  const Instant finish = sample.finished_at;
  const bool acknowledged = outcome == Outcome::Acknowledged;

  // The clock check, for acknowledged samples whose clock can be trusted.
  bool clock_invalid = false;
  // Samples already excluded by a 0-RTT rejection or a reversed clock are not tested, so
  // clock_invalid marks only acknowledged samples that fail the ordering itself.
  if (acknowledged && !o.zero_rtt_rejected && !o.clock_reversed) {
    // A time that was not observed passes; one that was must lie between registration and now,
    // both ends included.
    auto ordered = [&](const std::optional<Instant>& at) { return !at || (o.registered_at <= *at && *at <= now); };
    // Demands finish, registration, completion times and now in that order. With finish 10,
    // registration 12 and now 20, a data completion at 15 passes and one at 11 fails. The data and
    // FIN times are not compared with each other.
    clock_invalid = !(finish <= o.registered_at && o.registered_at <= now && ordered(o.initial_data_completed_at) &&
                      ordered(o.initial_fin_completed_at));
  }
  // Censored means that no usable acknowledgement time exists, because the stream ended
  // differently or the timing cannot be relied on. Such a sample still feeds the counters and
  // distributions below.
  const bool is_censored = !acknowledged || o.zero_rtt_rejected || clock_invalid || o.clock_reversed;

  if (auto grant = trace_grant()) {
    // Takes the overflow result of the trace intervals, so that whether a packet is traced has no
    // effect on the summary's own flag.
    bool ignored = false;
    std::vector<Field> fields = trace_fields(*grant);
    // Leaves the field out when the time is absent or reversed, so a reader does not see a made-up
    // zero.
    auto add_interval = [&](std::string_view name, Instant from, std::optional<Instant> to) {
      if (!to) return;
      if (auto micros = interval_micros(from, *to, ignored)) fields.emplace_back(name, *micros);
    };
    add_interval("finish_to_observation_us", finish, now);
    add_interval("finish_to_registration_us", finish, o.registered_at);
    add_interval("registration_to_initial_data_us", o.registered_at, o.initial_data_completed_at);
    add_interval("registration_to_initial_fin_us", o.registered_at, o.initial_fin_completed_at);
    fields.insert(fields.end(), {{"data_already_transmitted", o.data_already_transmitted},
                                 {"fin_already_transmitted", o.fin_already_transmitted},
                                 {"pending_recovery_at_registration", o.recovery_pending_at_registration},
                                 {"unsent_bytes", o.unsent_bytes_at_registration},
                                 {"unacknowledged_stream_bytes", o.accepted_unacknowledged_stream_bytes_at_registration},
                                 {"in_flight_bytes", o.bytes_in_flight_at_registration},
                                 {"cwnd_bytes", o.congestion_window_at_registration},
                                 {"retransmission_bytes", o.retransmission_bytes},
                                 {"retransmission_frames", o.retransmission_frames},
                                 {"retransmission_fins", o.retransmission_fins},
                                 {"congestion_refusals", o.congestion_refusals},
                                 {"pacing_refusals", o.pacing_refusals},
                                 {"censored", is_censored},
                                 {"overflowed", o.overflowed}});
    platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "QUIC recovery sample since registration",
                         std::span<const Field>(fields));
  }

  // An overflow reported by one observation marks the whole summary from then on.
  overflowed = overflowed || o.overflowed;
  // This and the clock_reversed count below exclude each other, because clock_invalid is computed
  // only when clock_reversed is false.
  if (clock_invalid) add_saturating(invalid_clock, 1, overflowed);
  // The same condition as not being censored; both must change together.
  if (acknowledged && !o.zero_rtt_rejected && !o.clock_reversed && !clock_invalid) {
    const Duration finish_to_ack = now - finish;
    // The strict comparison keeps the earlier sample on a tie. The whole observation is copied
    // along, so the export can show what the slowest acknowledged stream went through.
    if (!worst_acknowledged_sample || finish_to_ack > worst_acknowledged_sample->finish_to_ack) {
      auto since_registration = [&](const std::optional<Instant>& at) -> std::optional<Duration> {
        // A completion that was not observed stays empty instead of becoming a zero duration.
        if (!at) return std::nullopt;
        return *at - o.registered_at;
      };
      worst_acknowledged_sample = WorstAcknowledged{finish_to_ack, o.registered_at - finish,
                                                    since_registration(o.initial_data_completed_at),
                                                    since_registration(o.initial_fin_completed_at), o};
    }
  }
  // Reached only with an observation in hand. Until a counter saturates, registered,
  // missing_snapshot and the four registration error counters together equal the number of samples
  // recorded.
  add_saturating(registered, 1, overflowed);
  if (is_censored) add_saturating(censored, 1, overflowed);

  auto flag_count = [&](std::uint64_t& counter, bool flag) {
    if (flag) add_saturating(counter, 1, overflowed);
  };
  flag_count(data_already_transmitted, o.data_already_transmitted);
  flag_count(fin_already_transmitted, o.fin_already_transmitted);
  // Counts data that was neither fully sent before registration nor seen to complete afterwards,
  // so its timing is unknown. The next line applies the same rule to the FIN.
  flag_count(data_completion_unobserved, !o.data_already_transmitted && !o.initial_data_completed_at);
  flag_count(fin_completion_unobserved, !o.fin_already_transmitted && !o.initial_fin_completed_at);
  flag_count(recovery_pending_at_registration, o.recovery_pending_at_registration);
  flag_count(zero_rtt_replayed, o.zero_rtt_replayed);
  flag_count(zero_rtt_rejected_censored, o.zero_rtt_rejected);
  flag_count(invalid_clock, o.clock_reversed);
  // The five sums from here add up amounts per sample, unlike the flag counts above, which rise by
  // at most one for each sample.
  add_saturating(retransmission_frames_since_registration, o.retransmission_frames, overflowed);
  add_saturating(retransmission_bytes_since_registration, o.retransmission_bytes, overflowed);
  add_saturating(retransmission_fins_since_registration, o.retransmission_fins, overflowed);
  add_saturating(congestion_refusals_with_unsent_data, o.congestion_refusals, overflowed);
  add_saturating(pacing_refusals_with_unsent_data, o.pacing_refusals, overflowed);
  // These four distributions describe the connection at the moment of registration, so they take a
  // value from each registered sample, censored ones included.
  unsent_bytes_at_registration.add(o.unsent_bytes_at_registration, overflowed);
  in_flight_bytes_at_registration.add(o.bytes_in_flight_at_registration, overflowed);
  congestion_window_bytes_at_registration.add(o.congestion_window_at_registration, overflowed);
  // The round-trip time is converted to whole microseconds first, so one of 1500 ns is added as 1.
  rtt_micros_at_registration.add(saturating_micros(o.rtt_at_registration, overflowed), overflowed);
  auto interval = [&](Distribution& distribution, const std::optional<Instant>& at) {
    // Absent times are skipped, so a distribution's count can be below registered: 10 registered
    // samples with 7 observed data completions give a count of 7.
    if (!at) return;
    // With registration at 100 microseconds and the event at 350, the distribution receives 250.
    if (auto micros = interval_micros(o.registered_at, *at, overflowed)) {
      distribution.add(*micros, overflowed);
    } else {
      // A reversed interval is counted here instead of being added as zero. This happens per
      // interval, so invalid_clock can rise more than once for one sample and is not a number of
      // samples.
      add_saturating(invalid_clock, 1, overflowed);
    }
  };
  interval(registration_to_initial_data_micros, o.initial_data_completed_at);
  interval(registration_to_initial_fin_micros, o.initial_fin_completed_at);
  // Refusal times take no part in the ordering check above, so a refusal dated before registration
  // is noticed only by this interval.
  interval(registration_to_first_refusal_micros, o.first_refusal_at);
  interval(registration_to_last_refusal_micros, o.last_refusal_at);
}

void Summary::export_event(std::uint64_t stable_connection_id) const {
  // Returns before any text is built when the target is off. Nothing is lost by that, since the
  // totals stay in place for a later export.
  if (!platform::log::enabled(TRANSMISSION_TARGET, platform::log::Level::Info)) return;
  // The fields below pick these texts by position, 0 to 7, so a distribution inserted here shifts
  // the indexes used there.
  const std::string distributions[] = {
      debug_string(unsent_bytes_at_registration),         debug_string(in_flight_bytes_at_registration),
      debug_string(congestion_window_bytes_at_registration), debug_string(rtt_micros_at_registration),
      debug_string(registration_to_initial_data_micros),  debug_string(registration_to_initial_fin_micros),
      debug_string(registration_to_first_refusal_micros), debug_string(registration_to_last_refusal_micros)};
  // Held in a local, like the distributions, so that the text outlives the log call that refers to
  // it.
  const std::string worst = debug_string(worst_acknowledged_sample);
  // The message calls the subset biased because only one stream is observed at a time and offers
  // made meanwhile are skipped. The totals therefore do not describe all streams. To get the
  // figures for one period, subtract the counters of two successive exports with the same
  // connection id.
  platform::log::write(
      platform::log::Level::Info, TRANSMISSION_TARGET,
      "QUIC sampled transmission summary; busy-biased subset, recovery counts since registration, refusal "
      "timestamps are observations",
      {{"stable_connection_id", stable_connection_id},
       {"cumulative", true},
       {"registered", registered},
       {"unavailable_at_registration", unavailable_at_registration},
       {"busy", busy},
       {"generation_exhausted", generation_exhausted},
       {"zero_rtt_rejected_at_registration", zero_rtt_rejected_at_registration},
       {"missing_snapshot", missing_snapshot},
       {"censored", censored},
       {"data_already_transmitted", data_already_transmitted},
       {"fin_already_transmitted", fin_already_transmitted},
       {"data_completion_unobserved", data_completion_unobserved},
       {"fin_completion_unobserved", fin_completion_unobserved},
       {"recovery_pending_at_registration", recovery_pending_at_registration},
       {"zero_rtt_replayed", zero_rtt_replayed},
       {"zero_rtt_rejected_censored", zero_rtt_rejected_censored},
       {"invalid_clock", invalid_clock},
       {"retransmission_frames_since_registration", retransmission_frames_since_registration},
       {"retransmission_bytes_since_registration", retransmission_bytes_since_registration},
       {"retransmission_fins_since_registration", retransmission_fins_since_registration},
       {"congestion_refusals_with_unsent_data", congestion_refusals_with_unsent_data},
       {"pacing_refusals_with_unsent_data", pacing_refusals_with_unsent_data},
       {"unsent_bytes_at_registration", distributions[0]},
       {"in_flight_bytes_at_registration", distributions[1]},
       {"congestion_window_bytes_at_registration", distributions[2]},
       {"rtt_micros_at_registration", distributions[3]},
       {"registration_to_initial_data_micros", distributions[4]},
       {"registration_to_initial_fin_micros", distributions[5]},
       {"registration_to_first_refusal_micros", distributions[6]},
       {"registration_to_last_refusal_micros", distributions[7]},
       {"overflowed", overflowed},
       {"worst_acknowledged_sample", worst}});
}

}  // namespace relay_lib::transport::completion_observer::transmission
