#pragma once
// Removing packet protection as a connection does it (RFC 9001 §5, §6): choosing the
// header key of a partly decoded packet, recognising stateless resets, choosing the packet
// key by space, 0-RTT and key phase, and telling key updates apart.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/clock.hpp"
#include "veltra_proto/connection/spaces/packet_space.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/deep_copy.hpp"
#include "veltra_proto/crypto/session.hpp"
#include "veltra_proto/packet/partial_decode.hpp"
#include "veltra_proto/transport_error.hpp"
#include "veltra_proto/transport_parameters.hpp"

namespace veltra_proto::connection::packet_crypto {

using platform::Instant;

inline constexpr std::string_view LOG_TARGET = "veltra_proto::connection::packet_crypto";
// A stateless reset is at least this long: 5 bytes that look like a short header and the
// 16-byte token (RFC 9000 §10.3).
inline constexpr std::size_t MIN_RESET_PACKET_SIZE = 21;

using PacketKeyPair = crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>;

// The 1-RTT packet keys of the phase before the last key update.
struct PrevCrypto {
  DeepCopy<PacketKeyPair> crypto;
  // The first packet received in the new phase (number, arrival), once the peer is seen
  // using the new keys; until then packets of the old phase may still arrive.
  std::optional<std::pair<std::uint64_t, Instant>> end_packet;
  // The peer started the update and it is not yet acknowledged.
  bool update_unacked = false;
};

using Spaces = std::array<spaces::PacketSpace, 3>;

struct UnprotectHeaderResult {
  // Absent when the header could not be completed but the datagram is a stateless reset.
  std::optional<packet::Packet> packet;
  // The datagram ends in the peer's stateless-reset token.
  bool stateless_reset = false;
};

// Nothing: the packet is dropped (and logged).
std::optional<UnprotectHeaderResult> unprotect_header(PartialDecode partial, const Spaces& spaces,
                                                      const crypto::ZeroRttCrypto* zero_rtt,
                                                      const std::optional<ResetTokenBytes>& peer_reset_token);

struct DecryptPacketResult {
  std::uint64_t number = 0;
  // A packet in the current phase acknowledges our own key update.
  bool outgoing_key_update_acked = false;
  // A packet in the next phase authenticated: the peer updated its keys.
  bool incoming_key_update = false;
};

struct AuthenticationFailed {
  friend bool operator==(AuthenticationFailed, AuthenticationFailed) = default;
};
using DecryptError = std::variant<AuthenticationFailed, TransportError>;

// Decrypts the payload in place. Nothing (no number) for Retry and Version Negotiation.
std::expected<std::optional<DecryptPacketResult>, DecryptError> decrypt_packet_body(
    packet::Packet& packet, const Spaces& spaces, const crypto::ZeroRttCrypto* zero_rtt, bool key_phase,
    const std::optional<PrevCrypto>& prev_crypto, const std::optional<PacketKeyPair>& next_crypto);

}  // namespace veltra_proto::connection::packet_crypto
