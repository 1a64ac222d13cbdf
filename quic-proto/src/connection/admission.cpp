// Pacing-based write admission and transmission observation as the connection drives them.

#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

namespace admission_detail {

std::uint64_t quantum_of(const paths::PathData& path) {
  return unsent_admission::pacing_quantum(path.congestion->pacing_decision(), path.congestion->window(),
                                          path.rtt.get(), path.current_mtu(), path.pacing);
}

}  // namespace admission_detail

std::expected<void, unsent_admission::PacingStreamAdmissionError> Connection::enable_pacing_stream_admission() {
  if (auto enabled = streams_.enable_admission(admission_detail::quantum_of(path_), state_.is_closed()); !enabled) {
    return enabled;
  }
  path_.pacing.enable_admission();
  return {};
}

void Connection::refresh_unsent_admission() {
  if (auto fault = streams_.refresh_admission(admission_detail::quantum_of(path_), !state_.is_closed())) {
    kill(ConnectionError::transport(std::move(*fault)));
  }
}

std::optional<unsent_admission::UnsentAdmissionStats> Connection::unsent_admission_stats() const {
  return streams_.unsent_admission_stats(admission_detail::quantum_of(path_));
}

std::optional<StreamId> Connection::poll_admission_writer() {
  refresh_unsent_admission();
  if (state_.is_closed()) return std::nullopt;
  return streams_.poll_admission_writer();
}

bool Connection::admission_wake_pending() {
  refresh_unsent_admission();
  if (state_.is_closed()) return false;
  return streams_.admission_wake_pending();
}

std::expected<std::uint64_t, transmission_observation::TransmissionObservationError>
Connection::observe_stream_transmission(StreamId stream, Instant now) {
  transmission_observation::ObservationContext context;
  context.now = now;
  context.bytes_in_flight = path_.in_flight.bytes;
  context.congestion_window = path_.congestion->window();
  context.rtt = path_.rtt.get();
  return streams_.observe_transmission(stream, context);
}

std::optional<transmission_observation::TransmissionObservation> Connection::take_stream_transmission(
    std::uint64_t generation) {
  return streams_.take_stream_transmission(generation);
}

}  // namespace veltra_proto::connection
