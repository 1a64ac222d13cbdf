// Placeholders for the sending side until packet building, transmission, acknowledgement
// processing and loss detection are in place. Remove each with its real definition.

#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

std::optional<Transmit> Connection::poll_transmit(Instant, std::size_t, std::vector<std::uint8_t>&) {
  return std::nullopt;
}

void Connection::refresh_pacing(Instant) {}
void Connection::interrupt_pacing(Instant now) {
  path_.pacing.interrupt(now);
  refresh_unsent_admission();
}
void Connection::prepare_pacing_write(Instant now, StreamId) { refresh_pacing(now); }
void Connection::cancel_pacing_write(Instant now, StreamId) { refresh_pacing(now); }

std::expected<void, TransportError> Connection::on_ack_received(Instant, SpaceId, const frame::Ack&) { return {}; }
void Connection::on_packet_acked(Instant, std::uint64_t, spaces::SentPacket packet) { remove_in_flight(packet); }
void Connection::remove_in_flight(const spaces::SentPacket& packet) {
  if (packet.path_generation == path_.path_generation) {
    path_.in_flight.remove(packet);
  } else if (prev_path_ && prev_path_->path.path_generation == packet.path_generation) {
    prev_path_->path.in_flight.remove(packet);
  }
}
void Connection::detect_lost_packets(Instant, SpaceId, bool) {}
std::optional<std::pair<Instant, SpaceId>> Connection::pto_time_and_space(Instant) const { return std::nullopt; }
void Connection::set_loss_detection_timer(Instant) {}
void Connection::on_loss_detection_timeout(Instant) {}

}  // namespace veltra_proto::connection
