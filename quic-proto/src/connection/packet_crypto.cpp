/*
 * Opens received packets in two steps without changing any connection state. unprotect_header
 * picks the header key, finishes decoding and notes whether the datagram ends in the peer's reset
 * token. decrypt_packet_body then restores the full packet number, picks the current, previous or
 * next packet key and checks the result. Key updates are only reported in the result, and the
 * caller has to apply them.
 */
#include "veltra_proto/connection/packet_crypto.hpp"

#include "platform/log.hpp"
#include "veltra_proto/token/reset_token.hpp"

namespace veltra_proto::connection::packet_crypto {

namespace packet_crypto_detail {

std::size_t index(SpaceId space) { return static_cast<std::size_t>(space); }

// The datagram (for a short header, all of it from this packet on) ends in the peer's token.
bool is_stateless_reset(platform::ByteView bytes, const std::optional<ResetTokenBytes>& token) {
  if (!token || bytes.size() < MIN_RESET_PACKET_SIZE) return false;
  // The comparison takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a guessed token was right.
  return constant_time_ne(bytes.last(ResetToken::SIZE), *token) == 0;
}

}  // namespace packet_crypto_detail

// An empty result means the packet is dropped. Otherwise the result holds a packet, a reset mark
// or both; it lacks a packet only when the mark is set, and handle_packet relies on that.
std::optional<UnprotectHeaderResult> unprotect_header(PartialDecode partial, const Spaces& spaces,
                                                      const crypto::ZeroRttCrypto* zero_rtt,
                                                      const std::optional<ResetTokenBytes>& peer_reset_token) {
  // Stays null for a packet that is not 0-RTT and belongs to no space, as it has no header
  // protection to remove.
  const crypto::HeaderKey* key = nullptr;
  if (partial.is_0rtt()) {
    if (zero_rtt == nullptr) {
      VLOG_DEBUG(LOG_TARGET, "dropping unexpected 0-RTT packet");
      return std::nullopt;
    }
    key = zero_rtt->header.get();
  } else if (const auto space = partial.space()) {
    const auto& keys = spaces[packet_crypto_detail::index(*space)].crypto;
    if (!keys) {
      VLOG_DEBUG(LOG_TARGET, "discarding unexpected " + std::string(packet::debug_name(*space)) + " packet (" +
                                 std::to_string(partial.len()) + " bytes)");
      return std::nullopt;
    }
    key = keys->header.remote.get();
  }

  // Has to run before finish, which consumes partial and with it the bytes as they arrived.
  const bool stateless_reset = packet_crypto_detail::is_stateless_reset(partial.data(), peer_reset_token);
  auto packet = std::move(partial).finish(key);
  if (packet) return UnprotectHeaderResult{std::move(*packet), stateless_reset};
  // A stateless reset is made to look like a short-header packet with random content, so failing
  // to decode it is expected.
  if (stateless_reset) return UnprotectHeaderResult{std::nullopt, true};
  VLOG_TRACE(LOG_TARGET, "unable to complete packet decoding: " + packet::to_string(packet.error()));
  return std::nullopt;
}

// An empty value means the packet has no protection and therefore no number. AuthenticationFailed
// means it may be forged and should be dropped, while a TransportError is raised only after
// decryption succeeded, so the peer itself broke a rule.
std::expected<std::optional<DecryptPacketResult>, DecryptError> decrypt_packet_body(
    packet::Packet& packet, const Spaces& spaces, const crypto::ZeroRttCrypto* zero_rtt, bool key_phase,
    const std::optional<PrevCrypto>& prev_crypto, const std::optional<PacketKeyPair>& next_crypto) {
  if (!packet.header.is_protected()) return std::nullopt;
  const SpaceId space = packet.header.space();
  const auto& space_state = spaces[packet_crypto_detail::index(space)];
  // The truncated number is resolved to the candidate nearest the next expected one. With 1000 as
  // the largest received, a one-byte 234 expands to 1002.
  const std::uint64_t number = packet.header.number()->expand(space_state.largest_received_packet + 1);
  const bool phase_flipped = packet.header.is_short() && packet.header.key_phase() != key_phase;

  const crypto::PacketKey* key = nullptr;
  bool incoming_key_update = false;
  if (packet.header.is_0rtt()) {
    if (zero_rtt != nullptr) key = zero_rtt->packet.get();
  } else if (phase_flipped) {
    // One phase bit cannot tell the previous keys from the next ones, so the number decides. If
    // the current phase began at packet 500, a flipped packet 498 is a late one for the previous
    // keys, and 503 starts a new update. Until that first packet is known, the previous keys are
    // used.
    if (prev_crypto && (!prev_crypto->end_packet || number < prev_crypto->end_packet->first)) {
      key = prev_crypto->crypto.remote.get();
    } else if (next_crypto) {
      key = next_crypto->remote.get();
      incoming_key_update = true;
    }
  } else if (space_state.crypto) {
    key = space_state.crypto->packet.remote.get();
  }
  // A missing key is treated like a failed decryption, so the packet is dropped without harm to
  // the connection.
  if (key == nullptr || !key->decrypt(number, packet.header_data.view(), packet.payload)) {
    VLOG_TRACE(LOG_TARGET, "decryption failed with packet number " + std::to_string(number));
    return std::unexpected(AuthenticationFailed{});
  }

  // Checked only after decryption; before it, anyone could flip these bits and have the connection
  // closed.
  if (!packet.reserved_bits_valid()) return std::unexpected(TransportError::PROTOCOL_VIOLATION("reserved bits set"));

  // The first packet from the peer in the current phase shows that it has followed our key update.
  const bool outgoing_key_update_acked =
      prev_crypto && !prev_crypto->end_packet && packet.header.key_phase() == key_phase;
  // Before any packet of the space was received, even number 0 is above the largest.
  const bool received_any = space_state.dedup.next() != 0;
  // A new phase must start above every number received so far, and the peer may not update again
  // while the previous update is unacknowledged.
  if (incoming_key_update && ((received_any && number <= space_state.largest_received_packet) ||
                              (prev_crypto && prev_crypto->update_unacked))) {
    return std::unexpected(TransportError::KEY_UPDATE_ERROR(""));
  }
  return DecryptPacketResult{number, outgoing_key_update_acked, incoming_key_update};
}

}  // namespace veltra_proto::connection::packet_crypto
