// The stream set: pacing-based write admission and transmission observation.

#include <limits>

#include "veltra_proto/connection/streams/state.hpp"

namespace veltra_proto::connection::streams {

std::expected<void, unsent_admission::PacingStreamAdmissionError> StreamsState::enable_admission(
    std::uint64_t quantum, bool connection_closed) {
  if (connection_closed)
    return std::unexpected(unsent_admission::PacingStreamAdmissionError::ConnectionClosed);
  if (!admission_) {
    // The balance starts at 0, which is only true before any stream byte was accepted.
    if (data_sent_ != 0)
      return std::unexpected(unsent_admission::PacingStreamAdmissionError::StreamDataAlreadyAccepted);
    admission_.emplace(quantum);
  }
  return {};
}

std::optional<TransportError> StreamsState::refresh_admission(std::uint64_t quantum, bool connection_open) {
  if (!admission_) return std::nullopt;
  admission_->set_quantum(quantum);
  if (!connection_open) return std::nullopt;
  return admission_->fault_error();
}

std::optional<unsent_admission::UnsentAdmissionStats> StreamsState::unsent_admission_stats(
    std::uint64_t quantum) const {
  if (!admission_) return std::nullopt;
  return admission_->stats(quantum);
}

std::optional<StreamId> StreamsState::poll_admission_writer() {
  if (!admission_ || !admission_->accounting_valid()) return std::nullopt;
  if (std::min(admission_->allowance(), write_limit()) == 0) return std::nullopt;
  const auto id = blocked_.handoff_front();
  if (!id) return std::nullopt;
  admission_->count_blocked_writer_pop();
  auto found = send_.find(*id);
  if (found != send_.end() && found->second) {
    Send& send = *found->second;
    send.set_waiting_on_connection(false);
    if (send.writable()) {
      admission_->count_indexed_writable_event();
      return id;
    }
  }
  // Reset, stopped, finished or at its own credit: nothing to wake.
  blocked_.remove(*id);
  return std::nullopt;
}

bool StreamsState::admission_wake_pending() const {
  if (!admission_ || !admission_->accounting_valid()) return false;
  return std::min(admission_->allowance(), write_limit()) > 0 && !blocked_.empty();
}

void StreamsState::prepare_paced_write(StreamId id) {
  if (blocked_.contains(id) && !blocked_.pacing_limited(id)) blocked_.remove(id);
}

void StreamsState::cancel_paced_write(StreamId id) {
  if (!admission_) return;
  blocked_.remove(id);
  if (auto found = send_.find(id); found != send_.end() && found->second) {
    found->second->set_waiting_on_connection(false);
  }
}

void StreamsState::close_admission() {
  if (!admission_) return;
  admission_->on_close();
  blocked_.clear();
}

std::expected<std::uint64_t, transmission_observation::TransmissionObservationError>
StreamsState::observe_transmission(StreamId id, const transmission_observation::ObservationContext& context) {
  if (observed_) return std::unexpected(transmission_observation::TransmissionObservationError::Busy);
  const Send* send = send_record(id);
  // Only a finished stream that was not reset has a transmission to complete.
  if (send == nullptr || send->state() != SendStreamState::DataSent) {
    return std::unexpected(transmission_observation::TransmissionObservationError::StreamUnavailable);
  }
  if (observation_generation_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(transmission_observation::TransmissionObservationError::GenerationExhausted);
  }
  ++observation_generation_;
  transmission_observation::ObservationContext at = context;
  at.accepted_unacknowledged_stream_bytes = unacknowledged_bytes_;
  observed_.emplace(observation_generation_,
                    transmission_observation::ObservedStreamStart{
                        id, send->pending().offset(), send->pending().first_sent_end(),
                        send->fin_transmitted(), send->needs_recovery()},
                    at);
  return observation_generation_;
}

std::optional<transmission_observation::TransmissionObservation> StreamsState::take_stream_transmission(
    std::uint64_t generation) {
  if (!observed_ || observed_->generation() != generation) return std::nullopt;
  transmission_observation::TransmissionObservation result = observed_->observation();
  observed_.reset();
  return result;
}

void StreamsState::observation_clock_update(Instant now) {
  if (observed_) observed_->on_transmission_step(now);
}

void StreamsState::record_transmission_refusal(
    transmission_observation::TransmissionRefusal kind,
    const transmission_observation::TransmissionRefusalSnapshot& snapshot) {
  if (!observed_ || !observed_->refusal_counts()) return;
  const Send* send = send_record(observed_->id());
  if (send == nullptr || send->state() == SendStreamState::ResetSent) return;
  transmission_observation::TransmissionRefusalSnapshot at = snapshot;
  at.accepted_unacknowledged_stream_bytes = unacknowledged_bytes_;
  observed_->on_refusal(kind, at);
}

}  // namespace veltra_proto::connection::streams
