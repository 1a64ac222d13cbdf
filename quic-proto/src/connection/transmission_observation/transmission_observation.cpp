/*
 * Follows how one stream's data goes out after an observer registers. The constructor stores a
 * snapshot of the stream and the connection; later calls add repeated frames, completion times and
 * refused sends to the same observation_. on_transmission_step has to run before on_stream_frame,
 * because completion times are taken from the clock it stores. frontier_ is the highest offset
 * known to be sent and separates first transmissions from repeats. Once 0-RTT is rejected or the
 * clock runs backwards, completion times are no longer recorded.
 */
#include "veltra_proto/connection/transmission_observation/transmission_observation.hpp"

#include <algorithm>

#include "congestion/arith.hpp"

namespace veltra_proto::connection::transmission_observation {

std::string_view debug_name(TransmissionObservationError error) {
  switch (error) {
    case TransmissionObservationError::Busy: return "Busy";
    case TransmissionObservationError::StreamUnavailable: return "StreamUnavailable";
    case TransmissionObservationError::GenerationExhausted: return "GenerationExhausted";
    // Shares the return below the switch, which a value outside the enumeration also reaches.
    case TransmissionObservationError::ZeroRttRejected: break;
  }
  return "ZeroRttRejected";
}

std::ostream& operator<<(std::ostream& out, TransmissionObservationError error) {
  return out << debug_name(error);
}

ObservedStream::ObservedStream(std::uint64_t generation, const ObservedStreamStart& stream,
                               const ObservationContext& context)
    : clock_(context.now),
      generation_(generation),
      id_(stream.id),
      offset_at_registration_(stream.offset),
      frontier_(stream.first_sent_end),
      fin_(stream.fin_transmitted) {
  observation_.registered_at = context.now;
  // The min keeps the difference from wrapping below zero. With an offset of 1000 and 400 bytes
  // sent, 600 are unsent.
  observation_.unsent_bytes_at_registration = stream.offset - std::min(stream.offset, stream.first_sent_end);
  observation_.accepted_unacknowledged_stream_bytes_at_registration =
      context.accepted_unacknowledged_stream_bytes;
  observation_.bytes_in_flight_at_registration = context.bytes_in_flight;
  observation_.congestion_window_at_registration = context.congestion_window;
  observation_.rtt_at_registration = context.rtt;
  // Also true for a stream with nothing written, where both offsets are 0.
  observation_.data_already_transmitted = stream.offset == stream.first_sent_end;
  observation_.fin_already_transmitted = stream.fin_transmitted;
  observation_.recovery_pending_at_registration = stream.recovery_pending;
}

// A counter that would wrap stays at the maximum, and overflowed stays set to show that the figure
// is a lower bound.
void ObservedStream::count(std::uint64_t& counter, std::uint64_t amount) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(counter, amount, &sum)) {
    counter = congestion::U64_MAX;
    observation_.overflowed = true;
    return;
  }
  counter = sum;
}

void ObservedStream::on_transmission_step(Instant now) {
  if (observation_.zero_rtt_rejected) return;
  // The flag stays set once time has gone backwards, although clock_ keeps following the given
  // instants.
  observation_.clock_reversed = observation_.clock_reversed || now < clock_;
  clock_ = now;
}

void ObservedStream::on_stream_frame(Range range, std::uint64_t first_sent_end_before, bool fin) {
  if (observation_.zero_rtt_rejected) return;
  // Whatever lies below the old frontier is a repeat. With a frontier of 200, range 100..300
  // resends 100 bytes, while range 250..300 resends none because the subtraction stops at zero.
  const std::uint64_t resent_end = std::min(std::max(first_sent_end_before, frontier_), range.end);
  const std::uint64_t resent = congestion::sat_sub(resent_end, range.start);
  const bool repeated_fin = fin && fin_;
  if (range.start < resent_end || repeated_fin) count(observation_.retransmission_frames, 1);
  count(observation_.retransmission_bytes, resent);
  if (repeated_fin) count(observation_.retransmission_fins, 1);
  frontier_ = std::max(frontier_, range.end);
  // Recorded once, when the frontier first reaches the offset held at registration; data written
  // later does not move it.
  if (!observation_.data_already_transmitted && !observation_.initial_data_completed_at &&
      frontier_ >= offset_at_registration_ && !observation_.clock_reversed) {
    observation_.initial_data_completed_at = clock_;
  }
  // fin_ still holds the state before this frame, so only the first FIN is stamped; updating it
  // earlier would suppress the stamp.
  if (fin && !fin_ && !observation_.clock_reversed) observation_.initial_fin_completed_at = clock_;
  fin_ = fin_ || fin;
}

// A refusal matters only while data from before registration is still unsent. on_refusal does not
// make this test itself.
bool ObservedStream::refusal_counts() const {
  return !observation_.zero_rtt_rejected && !observation_.clock_reversed &&
         frontier_ < offset_at_registration_;
}

void ObservedStream::on_refusal(TransmissionRefusal kind, const TransmissionRefusalSnapshot& snapshot) {
  const bool congestion = kind == TransmissionRefusal::Congestion;
  count(congestion ? observation_.congestion_refusals : observation_.pacing_refusals, 1);
  auto& first = congestion ? observation_.first_congestion_refusal : observation_.first_pacing_refusal;
  auto& last = congestion ? observation_.last_congestion_refusal : observation_.last_pacing_refusal;
  // The first snapshot of each kind is kept and the last one is replaced each time, while the two
  // refusal times span both kinds.
  if (!first) first = snapshot;
  last = snapshot;
  if (!observation_.first_refusal_at) observation_.first_refusal_at = snapshot.at;
  observation_.last_refusal_at = snapshot.at;
}

}  // namespace veltra_proto::connection::transmission_observation
