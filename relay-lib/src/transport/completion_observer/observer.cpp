/*
 * Hands finished streams to a connection's observation task, one at a time, and exposes the
 * counters. The first offer with metrics enabled starts the task; each offer then tries to claim a
 * gate, puts its sample in the shared slot and wakes the task. The gate goes from free to taken
 * here, back to free when the task is done with the sample, and finally to closed at teardown. An
 * offer that finds the gate or the slot occupied counts a skip and drops its stream instead of
 * waiting.
 */
#include "relay_lib/transport/completion_observer.hpp"

#include <limits>

#include "lifetime.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace relay_lib::transport::completion_observer {

namespace observer_detail {

// The text goes only into the trace event; a sample with a failed registration is still queued and
// counted as sampled.
std::string_view registration_text(const std::expected<std::uint64_t, RegistrationError>& registration) {
  if (registration) return "sampled";
  switch (registration.error()) {
    case RegistrationError::Busy: return "registration_busy";
    case RegistrationError::StreamUnavailable: return "stream_unavailable";
    case RegistrationError::GenerationExhausted: return "generation_exhausted";
    case RegistrationError::ZeroRttRejected: return "registration_zero_rtt_rejected";
  }
  return "sampled";
}

}  // namespace observer_detail

std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::Acknowledged: return "acknowledged";
    case Outcome::PeerStopped: return "peer_stopped";
    case Outcome::ConnectionLost: return "connection_lost";
    case Outcome::ZeroRttRejected: return "zero_rtt_rejected";
    case Outcome::OwnerCancelled: return "owner_cancelled";
  }
  return "owner_cancelled";
}

void ObserverState::count(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  // fetch_add returns the old value, and subtracting from the maximum keeps the test itself from
  // overflowing. Adding 1 to the maximum wraps the counter to 0 and sets the flag, which stays
  // set.
  const std::uint64_t before = counter.fetch_add(amount, std::memory_order_relaxed);
  if (before > std::numeric_limits<std::uint64_t>::max() - amount) overflowed.store(true, std::memory_order_relaxed);
}

// The offer's trace event, for a traced packet while the record budget lasts.
namespace observer_detail {
void trace_observation(const veltra::Connection& connection, std::uint64_t stream_id, bool traced,
                       std::string_view outcome) {
  namespace packet_path = telemetry::packet_path;
  // Tested before asking for a grant, so untraced packets use none of the record budget.
  if (!traced) return;
  const auto grant = packet_path::record();
  if (!grant) return;
  platform::log::write(platform::log::Level::Trace, packet_path::TARGET, "QUIC bounded recovery sample admission",
                       {{"trace_sequence", grant->trace_sequence},
                        {"trace_us", grant->trace_us},
                        {"stage", "transport_recovery_offer"},
                        {"stable_connection_id", connection.stable_id()},
                        {"stream_id", stream_id},
                        {"outcome", outcome}});
}

}  // namespace observer_detail

CompletionObserver::CompletionObserver(metrics::RelayMetrics& metrics) : metrics_(&metrics) {}

// Closes the gate before waking the task, so no new sample slips in. The task is detached, not
// awaited: it shares ownership of the state and can finish its last export after this object is
// gone.
CompletionObserver::~CompletionObserver() {
  if (!handle_) return;
  handle_->state->registration.store(REGISTRATION_CLOSED);
  handle_->state->shutdown.notify_one();
  std::move(handle_->task).detach();
}

void CompletionObserver::offer(const veltra::Connection& connection, veltra::SendStream stream,
                               std::uint64_t encoded_bytes, platform::Instant finished_at, bool traced) {
  // Read up front because the stream is moved into the sample further down.
  const std::uint64_t stream_id = stream.id().value();
  if (!metrics_->enabled()) {
    observer_detail::trace_observation(connection, stream_id, traced, "recording_disabled");
    return;
  }
  // Concurrent first offers start a single task, bound to the connection of the offer that ran
  // this, so one observer must serve one connection. The raw pointer is published last, with
  // release order, for readers in counters().
  std::call_once(handle_once_, [&] {
    auto state = std::make_shared<ObserverState>(*metrics_);
    auto task = platform::runtime::spawn(observe(connection, state));
    handle_.emplace(Handle{state, std::move(task)});
    state_.store(state.get(), std::memory_order_release);
  });
  ObserverState& state = *handle_->state;
  state.count(state.eligible_finished_streams);

  std::uint8_t claimed = REGISTRATION_FREE;
  // On failure the exchange writes the value it found into claimed, which tells a busy gate from a
  // closed one.
  if (!state.registration.compare_exchange_strong(claimed, REGISTRATION_TAKEN)) {
    const bool busy = claimed == REGISTRATION_TAKEN;
    state.count(busy ? state.skipped_busy : state.skipped_closed);
    observer_detail::trace_observation(connection, stream_id, traced, busy ? "skipped_busy" : "skipped_closed");
    return;
  }
  std::optional<Sample> replaced;  // dropped after the slot's lock is released
  std::string_view text;
  {
    // Only tries the lock, so the sending path does not block on the task. If that fails, the
    // claim is given back, but only if the gate was not closed meanwhile.
    std::unique_lock lock(state.sample_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      state.count(state.skipped_handoff);
      std::uint8_t taken = REGISTRATION_TAKEN;
      state.registration.compare_exchange_strong(taken, REGISTRATION_FREE);
      lock = {};
      observer_detail::trace_observation(connection, stream_id, traced, "skipped_handoff");
      return;
    }
    // The gate may have closed since the claim. Without this second look under the lock, a sample
    // could land after the task's final take and never be completed.
    if (state.registration.load() == REGISTRATION_CLOSED) {
      state.count(state.skipped_closed);
      lock.unlock();
      observer_detail::trace_observation(connection, stream_id, traced, "skipped_closed");
      return;
    }
    // Must precede the move of the stream. An error is stored as well, and the summary later
    // counts it by its reason.
    auto registration = stream.observe_transmission();
    text = observer_detail::registration_text(registration);
    if (state.sample) {
      replaced.emplace(std::move(*state.sample));
      state.sample.reset();
    }
    state.sample.emplace(Sample{finished_at, registration, std::move(stream), traced});
    state.count(state.sampled);
    state.count(state.sampled_encoded_bytes, encoded_bytes);
  }
  // Notifies after the lock is released, so the woken task does not run straight into a held
  // mutex.
  state.sample_ready.notify_one();
  observer_detail::trace_observation(connection, stream_id, traced, text);
}

ObserverCounters CompletionObserver::counters() const {
  // The acquire load pairs with the release store in offer, so a non-null pointer leads to a fully
  // built state. Before the first enabled offer it is null and default counters are returned.
  const ObserverState* state = state_.load(std::memory_order_acquire);
  if (state == nullptr) return {};
  auto load = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  return ObserverCounters{load(state->eligible_finished_streams), load(state->sampled), load(state->skipped_busy),
                          load(state->skipped_handoff), load(state->skipped_closed), load(state->sampled_encoded_bytes),
                          load(state->acknowledged), load(state->peer_stopped), load(state->connection_lost),
                          load(state->zero_rtt_rejected), load(state->owner_cancelled_censored)};
}

}  // namespace relay_lib::transport::completion_observer
