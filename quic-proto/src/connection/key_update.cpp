// 1-RTT key updates (RFC 9001 §6).

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

namespace key_update_detail {

// Updates start this many packets before a key's confidentiality limit.
constexpr std::uint64_t CONFIDENTIALITY_MARGIN = 10'000;

}  // namespace key_update_detail

void Connection::force_key_update(Instant now) {
  // RFC 9001 §6.1: not before the handshake is confirmed, which drops the Handshake keys
  // (a client's on HANDSHAKE_DONE): the peer may not have its 1-RTT keys yet.
  if (!state_.is_established() || space(SpaceId::Handshake).crypto) {
    VLOG_DEBUG(LOG_TARGET, "ignoring forced key update in illegal state");
    return;
  }
  if (prev_crypto_) {
    VLOG_DEBUG(LOG_TARGET, "ignoring redundant forced key update");
    return;
  }
  // A peer may drop packets of an update that follows the previous one too closely: wait for
  // an acknowledgement of a packet under the current keys, then three probe timeouts.
  if (key_update_first_pn_) {
    const bool settled =
        key_update_acked_at_ &&
        congestion::checked_add(*key_update_acked_at_, congestion::sat_mul(pto(SpaceId::Data), 3))
                .value_or(Instant::max()) <= now;
    if (!settled) {
      VLOG_DEBUG(LOG_TARGET, "deferring key update until the previous one has settled");
      return;
    }
  }
  update_keys(std::nullopt, false);
}

void Connection::update_keys(std::optional<std::pair<std::uint64_t, Instant>> end_packet, bool remote) {
  VLOG_TRACE(LOG_TARGET, "executing key update");
  auto& data = space_mut(SpaceId::Data);
  // Updates happen only in the Data space, with its keys and the next ones prepared.
  if (!data.crypto || !next_crypto_) return;
  auto new_keys = crypto_->next_1rtt_keys();
  if (!new_keys) return;
  key_phase_size_ = congestion::sat_sub(next_crypto_->local->confidentiality_limit(),
                                        key_update_detail::CONFIDENTIALITY_MARGIN);
  packet_crypto::PacketKeyPair old = std::move(data.crypto->packet);
  data.crypto->packet = std::move(*next_crypto_);
  next_crypto_ = std::move(*new_keys);
  data.packets_under_current_keys = 0;
  prev_crypto_ = packet_crypto::PrevCrypto{std::move(old), end_packet, remote};
  key_phase_ = !key_phase_;
  key_update_first_pn_ = data.next_packet_number;
  key_update_acked_at_.reset();
}

}  // namespace veltra_proto::connection
