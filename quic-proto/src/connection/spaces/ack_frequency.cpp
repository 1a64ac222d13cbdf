/*
 * Works out which acknowledgement delay to ask of the peer and tracks whether the peer has taken
 * it on. A wanted delay is compared with the one in force, a request takes the next sequence
 * number, and the packet carrying it is remembered until acknowledged. Only that acknowledgement
 * moves the requested delay into the limit that later comparisons start from.
 */
#include "veltra_proto/connection/spaces/ack_frequency.hpp"

#include <algorithm>
#include <cmath>

#include "congestion/arith.hpp"

namespace veltra_proto::connection::spaces {

namespace ack_frequency_detail {

Duration from_micros(std::uint64_t micros) {
  // The cap leaves room for a later multiplication by 1000, as in a conversion to nanoseconds,
  // without overflowing a signed 64-bit count.
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(micros, INT64_MAX / 1000)));
}

}  // namespace ack_frequency_detail

Duration AckFrequencyState::wanted_ack_delay(Duration rtt, const AckFrequencySettings& config,
                                             const TransportParameters& peer) const {
  const Duration candidate = config.max_ack_delay.value_or(peer_ack_delay_limit_);
  const Duration lower =
      peer.min_ack_delay ? ack_frequency_detail::from_micros(peer.min_ack_delay->into_inner()) : Duration::zero();
  const Duration upper = std::max(rtt, DEFAULT_MAX_ACK_DELAY);
  // The peer's min_ack_delay wins over the upper bound: a request below it is a protocol
  // violation, and the peer chooses it (up to its max_ack_delay).
  return std::max(lower, std::min(candidate, upper));
}

bool AckFrequencyState::should_send_ack_frequency(Duration rtt, const AckFrequencySettings& config,
                                                  const TransportParameters& peer) const {
  if (next_outgoing_sequence_number_.into_inner() == 0) return true;
  // An unacknowledged request counts as in force, so the same wish is not sent again while it is
  // in flight.
  const Duration current = unacked_request_ ? unacked_request_->second : peer_ack_delay_limit_;
  const auto desired = static_cast<float>(congestion::seconds(wanted_ack_delay(rtt, config, peer)));
  const auto in_force = static_cast<float>(congestion::seconds(current));
  return std::abs(desired / in_force - 1.0f) > CHANGE_THRESHOLD;
}

VarInt AckFrequencyState::take_sequence() {
  const VarInt sequence = next_outgoing_sequence_number_;
  // At the largest VarInt the increment fails and the number stays where it is.
  next_outgoing_sequence_number_ = VarInt::from_u64(sequence.into_inner() + 1).value_or(sequence);
  return sequence;
}

void AckFrequencyState::on_request_sent(std::uint64_t packet_number, Duration requested) {
  // A newer request replaces the older one, whose acknowledgement is then ignored.
  unacked_request_ = {packet_number, requested};
}

void AckFrequencyState::on_request_acked(std::uint64_t packet_number) {
  if (!unacked_request_ || unacked_request_->first != packet_number) return;
  peer_ack_delay_limit_ = unacked_request_->second;
  unacked_request_.reset();
}

Duration AckFrequencyState::probe_ack_delay() const {
  if (!unacked_request_) return peer_ack_delay_limit_;
  // Until the acknowledgement arrives the peer may be using either delay, so the longer one
  // counts.
  return std::max(peer_ack_delay_limit_, unacked_request_->second);
}

VarInt request_max_ack_delay_micros(Duration delay) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
  // Handled before the cast, which would turn a negative count into a huge unsigned one.
  if (micros <= 0) return VarInt();
  return VarInt::from_u64(static_cast<std::uint64_t>(micros)).value_or(VarInt::constant(VarInt::MAX));
}

}  // namespace veltra_proto::connection::spaces
