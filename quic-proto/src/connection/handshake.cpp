// CRYPTO data to and from the TLS session, key installation and discard, 0-RTT and the
// peer's transport parameters.

#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

void Connection::write_crypto() {}

std::expected<void, TransportError> Connection::read_crypto(SpaceId, const frame::Crypto&, std::size_t) {
  return {};
}

void Connection::discard_space(Instant, SpaceId) {}

void Connection::init_0rtt() {}

std::expected<void, TransportError> Connection::handle_peer_params(const TransportParameters& params) {
  set_peer_params(params);
  return {};
}

void Connection::set_peer_params(const TransportParameters& params) { peer_params_ = params; }

std::expected<TransportParameters, TransportError> Connection::take_peer_params() {
  return std::unexpected(TransportError{transport_error::Code::crypto(0x6d), std::nullopt, "transport parameters missing"});
}

const crypto::PacketKey* Connection::local_packet_key(SpaceId space) const {
  const auto& keys = spaces_[index(space)].crypto;
  if (keys) return keys->packet.local.get();
  if (space == SpaceId::Data && zero_rtt_crypto_) return zero_rtt_crypto_->packet.get();
  return nullptr;
}

}  // namespace veltra_proto::connection
