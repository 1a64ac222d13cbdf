/*
 * Runs the task that watches one sampled stream at a time on a connection and reports how each
 * ended. The loop in observe waits for shutdown, connection close or a new sample, takes the
 * sample from the slot shared with the offering side, awaits its end and passes the outcome on to
 * be counted and, now and then, exported. ObservationLifetime lives inside the coroutine, so its
 * destructor completes whatever is still open and writes a last export however the task ends.
 */
#include "lifetime.hpp"

#include <string>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace relay_lib::transport::completion_observer {

using metrics::PhaseOutcome;
using platform::Instant;
using platform::runtime::Task;

namespace observation_detail {

// Absent statistics and absent members are written out as "None" and present optionals as
// "Some(...)", so the log tells a missing value from zero.
std::string admission_debug(const std::optional<veltra_proto::connection::unsent_admission::UnsentAdmissionStats>& stats) {
  if (!stats) return "None";
  auto optional_number = [](const std::optional<std::uint64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
  };
  std::string fault = "None";
  if (stats->accounting_fault) {
    // Any fault other than Overflow prints as Underflow, so a further enumerator would need its
    // own branch here.
    fault = *stats->accounting_fault == veltra_proto::connection::unsent_admission::UnsentAdmissionAccountingFault::Overflow
                ? "Some(Overflow)"
                : "Some(Underflow)";
  }
  return "UnsentAdmissionStats { never_first_packetized_stream_bytes: " +
         optional_number(stats->never_first_packetized_stream_bytes) +
         ", peak_never_first_packetized_stream_bytes: " + std::to_string(stats->peak_never_first_packetized_stream_bytes) +
         ", pacing_quantum_bytes: " + std::to_string(stats->pacing_quantum_bytes) +
         ", pacing_budget_limited_writes: " + std::to_string(stats->pacing_budget_limited_writes) +
         ", pacing_budget_blocked_writes: " + std::to_string(stats->pacing_budget_blocked_writes) +
         ", peer_connection_credit_blocked_writes: " + std::to_string(stats->peer_connection_credit_blocked_writes) +
         ", local_send_window_blocked_writes: " + std::to_string(stats->local_send_window_blocked_writes) +
         ", first_packetized_stream_bytes: " + std::to_string(stats->first_packetized_stream_bytes) +
         ", discarded_never_packetized_stream_bytes: " + std::to_string(stats->discarded_never_packetized_stream_bytes) +
         ", blocked_writer_index_pops: " + std::to_string(stats->blocked_writer_index_pops) +
         ", indexed_writable_events: " + std::to_string(stats->indexed_writable_events) +
         ", counter_overflowed: " + (stats->counter_overflowed ? "true" : "false") + ", accounting_fault: " + fault + " }";
}

std::uint64_t elapsed_ms(Instant from, Instant to) {
  // A reversed pair gives 0, since casting a negative count to unsigned would turn it into a huge
  // number. Fractions are cut: 1.9 ms gives 1.
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The sample leaves the slot (under its lock); the stream goes with it to the caller.
std::optional<Sample> take_sample(ObserverState& state) {
  std::optional<Sample> taken;
  std::lock_guard lock(state.sample_mutex);
  if (state.sample) {
    // Moving the content out leaves the optional engaged, so the reset is what actually empties
    // the slot.
    taken.emplace(std::move(*state.sample));
    state.sample.reset();
  }
  return taken;
}

// Copies the plain facts without the stream, so the record can stay in the lifetime object while
// the caller keeps the stream.
transmission::PendingSample pending_of(const Sample& sample) {
  return transmission::PendingSample{sample.finished_at, sample.registration, sample.stream.id().value(),
                                     sample.traced};
}

}  // namespace observation_detail

// Members are initialized in the order the class declares them, and clock_ must stay ahead of
// started_at, which reads it. Starting last_export_at at the same instant makes the first interval
// run from construction.
ObservationLifetime::ObservationLifetime(veltra::Connection observed, std::shared_ptr<ObserverState> shared)
    : clock_(&platform::runtime::clock()),
      started_at(clock_->now()),
      last_export_at(started_at),
      connection(std::move(observed)),
      state(std::move(shared)) {}

// The order matters. Closing the gate first turns later offers away and keeps complete_pending
// from making a periodic export, then the open sample and any sample still in the slot are
// completed, and the final export comes last so that it includes both.
ObservationLifetime::~ObservationLifetime() {
  state->registration.store(REGISTRATION_CLOSED);
  complete_pending(close_outcome);
  // An offer that claimed the gate before it closed may still have left a sample that the loop did
  // not pick up. Since offer checks the gate again under the slot's lock, no sample can arrive
  // after this take.
  if (auto waiting = observation_detail::take_sample(*state)) {
    pending = observation_detail::pending_of(*waiting);
    complete_pending(close_outcome);
  }
  export_events(true);
}

void ObservationLifetime::complete_pending(Outcome outcome) {
  // Makes the call do nothing when no sample is open, which the destructor relies on.
  if (!pending) return;
  const transmission::PendingSample sample = std::move(*pending);
  // Emptied before any other work, so one sample is not counted twice.
  pending.reset();
  // One clock reading serves the summary, the latency and the export check, so all three agree.
  const Instant at = now();
  summary.record(connection, sample, outcome, at);
  switch (outcome) {
    case Outcome::Acknowledged: state->count(state->acknowledged); break;
    case Outcome::PeerStopped: state->count(state->peer_stopped); break;
    case Outcome::ConnectionLost: state->count(state->connection_lost); break;
    case Outcome::ZeroRttRejected: state->count(state->zero_rtt_rejected); break;
    case Outcome::OwnerCancelled: state->count(state->owner_cancelled_censored); break;
  }
  // Only acknowledged samples have a finish-to-acknowledgement time. A reversed clock is left out
  // rather than recorded as zero, so this phase can hold fewer entries than the acknowledged
  // counter.
  if (outcome == Outcome::Acknowledged && at >= sample.finished_at) {
    state->finish_to_ack_observed.record(PhaseOutcome::Succeeded, metrics::micros_between(sample.finished_at, at));
  }
  // When the task is about to end, the destructor exports anyway, so a periodic export here would
  // only repeat it.
  const bool ending = state->registration.load() == REGISTRATION_CLOSED || outcome == Outcome::ConnectionLost ||
                      outcome == Outcome::OwnerCancelled;
  // The interval is tested only when a sample completes; no timer runs. With a 5 s interval and
  // completions 3 s and 6 s after the last export, the second one exports, and an idle connection
  // writes nothing until the end.
  if (!ending && at - last_export_at >= EXPORT_INTERVAL) export_events(false);
}

void ObservationLifetime::export_events(bool final_partial) {
  // The connection is queried in several separate calls, so two clock readings bracket them and
  // show the span in which the values were taken.
  const Instant capture_started_at = now();
  const auto admission = connection.unsent_admission_stats();
  const auto stats = connection.stats();
  const auto remote = connection.remote_address();
  const Instant capture_finished_at = now();
  const std::uint64_t connection_id = connection.stable_id();

  // The texts are built only when the target is enabled, which spares the formatting work
  // otherwise.
  if (platform::log::enabled(TARGET, platform::log::Level::Info)) {
    const std::string remote_text = veltra_proto::to_string(remote);
    const std::string started_text = transmission::debug_string(started_at);
    const std::string capture_started_text = transmission::debug_string(capture_started_at);
    const std::string capture_finished_text = transmission::debug_string(capture_finished_at);
    const std::string admission_text = observation_detail::admission_debug(admission);
    const auto rtt_micros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(stats.path.rtt).count());
    platform::log::write(platform::log::Level::Info, TARGET, "QUIC cumulative admission and transport observation",
                         {{"stable_connection_id", connection_id},
                          {"remote_address", remote_text},
                          {"cumulative", true},
                          {"final_partial", final_partial},
                          {"observer_started_at", started_text},
                          {"capture_started_at", capture_started_text},
                          {"capture_finished_at", capture_finished_text},
                          {"previous_export_elapsed_ms", observation_detail::elapsed_ms(started_at, last_export_at)},
                          {"export_elapsed_ms", observation_detail::elapsed_ms(started_at, capture_finished_at)},
                          {"admission_cumulative", admission_text},
                          {"export_rtt_micros", rtt_micros},
                          {"export_cwnd_bytes", stats.path.cwnd},
                          {"congestion_events_cumulative", stats.path.congestion_events},
                          {"lost_packets_cumulative", stats.path.lost_packets},
                          {"lost_bytes_cumulative", stats.path.lost_bytes},
                          {"sent_packets_cumulative", stats.path.sent_packets},
                          {"udp_tx_bytes_cumulative", stats.udp_sent.bytes},
                          {"udp_rx_bytes_cumulative", stats.udp_received.bytes}});
  }
  // Stands outside both level checks because it logs to a target of its own and tests that itself.
  summary.export_event(connection_id);
  if (platform::log::enabled(TARGET, platform::log::Level::Info)) {
    const ObserverState& s = *state;
    // Other threads may be counting during these loads, so the numbers in one event need not add
    // up exactly.
    auto load = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
    const std::string first_poll = metrics::send_phases::to_string(s.finish_to_first_poll.snapshot(
        metrics::SendPhaseScope::SampledTransport, metrics::SendPhase::FinishToFirstPoll));
    const std::string to_ack = metrics::send_phases::to_string(s.finish_to_ack_observed.snapshot(
        metrics::SendPhaseScope::SampledTransport, metrics::SendPhase::FinishToAcknowledged));
    platform::log::write(platform::log::Level::Info, TARGET, "QUIC sampled transport acknowledgement summary",
                         {{"stable_connection_id", connection_id},
                          {"cumulative", true},
                          {"overflowed", s.overflowed.load(std::memory_order_relaxed)},
                          {"eligible_finished_streams", load(s.eligible_finished_streams)},
                          {"sampled", load(s.sampled)},
                          {"skipped_busy", load(s.skipped_busy)},
                          {"skipped_handoff", load(s.skipped_handoff)},
                          {"skipped_closed", load(s.skipped_closed)},
                          {"sampled_encoded_bytes", load(s.sampled_encoded_bytes)},
                          {"acknowledged", load(s.acknowledged)},
                          {"peer_stopped", load(s.peer_stopped)},
                          {"connection_lost", load(s.connection_lost)},
                          {"zero_rtt_rejected", load(s.zero_rtt_rejected)},
                          {"owner_cancelled_censored", load(s.owner_cancelled_censored)},
                          {"finish_to_first_poll", first_poll},
                          {"finish_to_ack_observed", to_ack}});
  }
  // Updated even when logging is off, so the interval keeps running from the latest capture.
  last_export_at = capture_finished_at;
}

namespace observation_detail {

// Waits for the observed stream's end, the observer's release or the connection's close.
Task<Outcome> observe_sample(ObservationLifetime& lifetime, veltra::SendStream& stream) {
  ObserverState& state = *lifetime.state;
  // Requires lifetime.pending to be set, as it is dereferenced without a test; observe fills it
  // just before this call.
  state.finish_to_first_poll.record(PhaseOutcome::Succeeded,
                                    metrics::micros_between(lifetime.pending->finished_at, lifetime.now()));
  // The index of the result follows the argument order: 0 is the observer's release, 1 the
  // connection's close, 2 the stream's end.
  auto first = co_await platform::runtime::select(state.shutdown.notified(), lifetime.connection.closed(),
                                                  stream.stopped());
  switch (first.index()) {
    case 0: co_return Outcome::OwnerCancelled;
    case 1: co_return Outcome::ConnectionLost;
    default: break;
  }
  const auto& stopped = std::get<2>(first);
  // A successful wait holds an optional: a value means the peer stopped the stream, an empty one
  // that the stream was fully acknowledged.
  if (stopped) co_return stopped->has_value() ? Outcome::PeerStopped : Outcome::Acknowledged;
  // Errors other than a 0-RTT rejection are counted as a lost connection.
  co_return stopped.error().kind() == veltra::StoppedError::Kind::ZeroRttRejected ? Outcome::ZeroRttRejected
                                                                                  : Outcome::ConnectionLost;
}

}  // namespace observation_detail

// Both parameters are taken by value so that the coroutine frame owns them; the caller's
// connection and observer may be gone while the task still runs.
Task<void> observe(veltra::Connection connection, std::shared_ptr<ObserverState> state) {
  ObservationLifetime lifetime(std::move(connection), state);
  for (;;) {
    auto woken = co_await platform::runtime::select(state->shutdown.notified(), lifetime.connection.closed(),
                                                    state->sample_ready.notified());
    if (woken.index() == 0) {
      // Set before returning, because the destructor uses it as the outcome of whatever is still
      // open.
      lifetime.close_outcome = Outcome::OwnerCancelled;
      co_return;
    }
    if (woken.index() == 1) {
      lifetime.close_outcome = Outcome::ConnectionLost;
      co_return;
    }
    auto sample = observation_detail::take_sample(*state);
    // A wake-up that finds the slot empty simply waits again.
    if (!sample) continue;
    // Recorded before the await, so that dropping the task in the middle of the wait still leaves
    // the destructor a sample to complete. The stream itself stays in the local sample, which
    // outlives the wait.
    lifetime.pending = observation_detail::pending_of(*sample);
    const Outcome outcome = co_await observation_detail::observe_sample(lifetime, sample->stream);
    lifetime.complete_pending(outcome);
    std::uint8_t taken = REGISTRATION_TAKEN;
    // Frees the gate only if it is still taken; a plain store could overwrite the closed state and
    // let offers in again. It follows complete_pending, so the next sample is admitted after this
    // one is recorded.
    state->registration.compare_exchange_strong(taken, REGISTRATION_FREE);
    // A sample offered between freeing the gate and the destructor closing it is picked up by the
    // destructor.
    if (outcome == Outcome::ConnectionLost || outcome == Outcome::OwnerCancelled) {
      lifetime.close_outcome = outcome;
      co_return;
    }
  }
}

}  // namespace relay_lib::transport::completion_observer
