// Received acknowledgements (RFC 9002 §5, §6): RTT samples, newly acknowledged packets,
// what the controller, the stream set and loss learning hear of them, and ECN feedback.

#include <string>
#include <vector>

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"
#include "veltra_proto/connection/loss_detection/loss_detection.hpp"

namespace veltra_proto::connection {

namespace ack_processing_detail {

constexpr std::string_view UNSENT_PACKET_ACKED = "unsent packet acked";

}  // namespace ack_processing_detail

loss_detection::PathEpoch Connection::path_epoch(SpaceId space) const {
  return {path_.path_generation, spaces_[index(space)].path_start_packet_number};
}

std::expected<void, TransportError> Connection::on_ack_received(Instant now, SpaceId space_id, const frame::Ack& ack) {
  using ack_processing_detail::UNSENT_PACKET_ACKED;
  spaces::PacketSpace& space = space_mut(space_id);
  if (ack.largest >= space.next_packet_number) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION(std::string(UNSENT_PACKET_ACKED)));
  }
  if (space_id == SpaceId::Data) {
    auto ranges = ack.iter();
    while (auto range = ranges.next()) {
      if (auto verified = packet_number_filter_.verify_ack(space_id, *range); !verified) {
        return std::unexpected(std::move(verified.error()));
      }
    }
  }
  refresh_pacing(now);

  const std::optional<std::uint64_t> previous_largest = space.largest_acked_packet;
  const bool raised_largest = !previous_largest || ack.largest > *previous_largest;
  const loss_detection::PathEpoch epoch = path_epoch(space_id);
  // The send time of the largest acknowledged packet when this ACK newly acknowledges it
  // and it was sent on the current path: the only packet an RTT sample may come from.
  std::optional<Instant> largest_sent_time;
  std::optional<congestion::LostPacketRecord> largest_record;
  if (raised_largest) {
    space.largest_acked_packet = ack.largest;
    if (auto it = space.sent_packets.find(ack.largest); it != space.sent_packets.end()) {
      const spaces::SentPacket& packet = it->second;
      space.largest_acked_send_time = packet.sent_at;
      const bool current_path = space_id == SpaceId::Data ? epoch.covers(ack.largest, packet)
                                                          : packet.path_generation == path_.path_generation;
      if (current_path) largest_sent_time = packet.sent_at;
      largest_record = congestion::LostPacketRecord{packet.sent_at, packet.send_state, ack.largest, packet.size,
                                                    space_id};
    }
  }

  newly_acked_.clear();
  space.take_newly_acked(ack, newly_acked_);

  // Packets declared lost that turn out to have arrived.
  VLOG_DEBUG(lost_packets::LOSS_EVIDENCE_LOG_TARGET, "loss_ack", {"local_side", debug_name(side())});
  lost_packets_.age_out(now, path_.rtt);
  if (ack.ecn && ack.ecn->ce > space.ecn_peer_counts.ce) lost_packets_.invalidate(now);
  lost_packets::SpuriousLossSummary summary;
  auto ranges = ack.iter();
  while (auto range = ranges.next()) summary.merge(lost_packets_.acknowledge_range(space_id, *range, now));
  if (summary.spurious) path_.congestion->on_spurious_congestion_event();

  if (newly_acked_.empty()) {
    if (learn_spurious_loss(space_id, summary, previous_largest, now)) {
      detect_lost_packets(now, space_id, true);
      set_loss_detection_timer(now);
    }
    return {};
  }

  const std::size_t newly_acked_count = newly_acked_.size();
  bool any_current = false;
  bool any_ack_eliciting = false;
  std::uint64_t largest_current = 0;
  std::uint64_t acked_bytes = 0;
  const bool app_limited = app_limited_ == AppLimitedState::AppLimited;
  for (auto& [number, packet] : newly_acked_) {
    if (packet.largest_acked) space.pending_acks.forget_through(*packet.largest_acked);
    if (path_.mtud.on_acked(space_id, number, packet.size)) path_.congestion->on_mtu_update(path_.current_mtu());
    if (space_id == SpaceId::Data) ack_frequency_.on_request_acked(number);
    any_ack_eliciting |= packet.ack_eliciting;
    if (epoch.covers(number, packet)) {
      any_current = true;
      largest_current = number;
      if (packet.ack_eliciting && !app_limited) acked_bytes = congestion::sat_add(acked_bytes, packet.size);
    }
    on_packet_acked(now, space_id, number, std::move(packet));
  }
  newly_acked_.clear();

  if (any_current) {
    path_.congestion->on_end_acks(now, path_.in_flight.bytes, app_limited, space.largest_acked_packet, space_id);
  }

  std::optional<Duration> rtt_sample;
  if (raised_largest && any_ack_eliciting && largest_sent_time) {
    const Duration ack_delay = paths::peer_ack_delay(ack.delay, peer_params_.ack_delay_exponent.into_inner(),
                                                     ack_frequency_.peer_ack_delay_limit(), space_id);
    const Duration rtt = congestion::saturating_since(now, *largest_sent_time);
    path_.rtt.update(ack_delay, rtt);
    if (any_current) {
      rtt_sample = congestion::sat_add(path_.rtt.min(), ack_delay) <= rtt ? rtt - ack_delay : rtt;
    }
    if (!path_.first_packet_after_sample) path_.first_packet_after_sample = std::pair{space_id, space.next_packet_number};
  }

  if (space_id == SpaceId::Data && !path_.challenge && any_current) {
    congestion::ApplicationAck record;
    record.now = now;
    record.rtt = path_.rtt.get();
    record.largest_sent_time = largest_sent_time;
    record.rtt_sample = rtt_sample;
    record.largest_acked = largest_current;
    record.next_packet_number = space.next_packet_number;
    record.bytes_in_flight = path_.in_flight.bytes;
    record.acked_bytes = acked_bytes;
    record.app_limited = app_limited;
    path_.congestion->on_application_ack(record);
  }

  learn_spurious_loss(space_id, summary, previous_largest, now);
  detect_lost_packets(now, space_id, true);

  if (peer_completed_address_validation()) pto_count_ = 0;

  if (path_.ecn_marking) {
    if (!ack.ecn) {
      VLOG_DEBUG(LOG_TARGET, "ECN not acknowledged by peer");
      path_.ecn_marking = false;
    } else if (raised_largest && largest_record) {
      process_ecn(now, space_id, newly_acked_count, *ack.ecn, *largest_record->send_time, ack.largest,
                  *largest_record);
    }
  }

  set_loss_detection_timer(now);
  refresh_pacing(now);
  refresh_unsent_admission();
  return {};
}

void Connection::on_packet_acked(Instant now, SpaceId space_id, std::uint64_t number, spaces::SentPacket packet) {
  remove_in_flight(packet);
  if (packet.ack_eliciting && path_epoch(space_id).covers(number, packet)) {
    congestion::Controller& controller = *path_.congestion;
    if (!path_.challenge) {
      controller.on_ack(now, packet.sent_at, packet.size, number, space_id,
                        app_limited_ == AppLimitedState::AppLimited, path_.rtt.get(), packet.send_state);
    } else {
      // Acknowledgements during a path challenge say nothing about the new path.
      controller.on_packet_discarded(packet.size, number, space_id);
    }
  }
  if (const spaces::Retransmits* retransmits = packet.retransmits.get()) {
    for (const auto& [id, code] : retransmits->reset_stream) streams_.reset_acked(id);
  }
  for (const frame::StreamMeta& meta : packet.stream_frames) streams_.received_ack_of(meta);
}

void Connection::remove_in_flight(const spaces::SentPacket& packet) {
  if (packet.path_generation == path_.path_generation) {
    path_.in_flight.remove(packet);
  } else if (prev_path_ && prev_path_->path.path_generation == packet.path_generation) {
    prev_path_->path.in_flight.remove(packet);
  }
}

bool Connection::learn_spurious_loss(SpaceId space_id, const lost_packets::SpuriousLossSummary& summary,
                                     std::optional<std::uint64_t> previous_largest, Instant now) {
  return lost_packets::learn_spurious_loss(space_mut(space_id).adaptive_loss, space_id, summary, previous_largest, now,
                                           path_.rtt, path_.challenge.has_value(), side());
}

bool Connection::peer_completed_address_validation() const {
  if (!is_client() || state_.is_closed()) return true;
  const auto& handshake = spaces_[index(SpaceId::Handshake)];
  const auto& data = spaces_[index(SpaceId::Data)];
  return handshake.largest_acked_packet || data.largest_acked_packet || (data.crypto && !handshake.crypto);
}

}  // namespace veltra_proto::connection
