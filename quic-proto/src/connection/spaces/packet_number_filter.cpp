/*
 * Rejects an acknowledgement in the Data space whose range covers the remembered skipped number,
 * because a peer cannot have received that packet.
 */
#include "veltra_proto/connection/spaces/packet_number_filter.hpp"

namespace veltra_proto::connection::spaces {

std::expected<void, TransportError> PacketNumberFilter::verify_ack(SpaceId space, Range acked) const {
  if (space == SpaceId::Data && previous_skip_ && acked.contains(*previous_skip_)) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION(std::string(UNSENT_PACKET_ACKED)));
  }
  return {};
}

}  // namespace veltra_proto::connection::spaces
