#pragma once
// The channel handshake: the first exchange on a fresh relay QUIC connection, in which the
// client and the relay each prove which identity speaks on this very connection. Each side
// sends one KMCH record (a FlatBuffers ChannelHandshake) as the payload of a mined block
// in a signed envelope with a command signature. The record carries a 32-byte value
// exported from the connection's TLS session (RFC 8446 section 7.5, RFC 9001 section 4), so
// a handshake captured on one connection is worthless on another. The client opens with
// phase 0; the relay answers with phase 1, naming the client, echoing its challenge,
// announcing itself and giving the client its initial bandwidth assignment.
//
// The connection enters only through its negotiated application protocol and its
// keying-material exporter, so the codec and the checks run without a live connection.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/labels.hpp"

namespace relay_lib::api {
class VerifiedEnvelopeRef;
}
namespace relay_lib::block {
class BlockRef;
}

namespace relay_lib::transport::channel_handshake {

inline constexpr std::uint16_t FORMAT_VERSION = 2;
inline constexpr std::string_view FILE_IDENTIFIER = "KMCH";
inline constexpr std::size_t BINDING_LEN = 32;
inline constexpr std::size_t CHALLENGE_LEN = 32;

using ExporterBinding = std::array<std::uint8_t, BINDING_LEN>;
using Challenge = std::array<std::uint8_t, CHALLENGE_LEN>;

enum class Phase : std::uint8_t { Request = 0, Response = 1 };
enum class Role : std::uint8_t { Client = 0, Relay = 1 };

struct RelayAnnouncement {
  bool publicly_discoverable = false;
  std::optional<std::uint16_t> listening_port;  // never zero once decoded

  friend bool operator==(const RelayAnnouncement&, const RelayAnnouncement&) = default;
};

// The decoded record (its format version is not kept).
struct ChannelHandshake {
  Phase phase = Phase::Request;
  Role role = Role::Client;
  std::string identity;  // the sender's identity key text
  ExporterBinding exporter_binding{};
  Challenge challenge{};
  std::optional<Challenge> peer_challenge;  // the other side's challenge, echoed
  std::optional<std::string> expected_peer;
  std::optional<RelayAnnouncement> relay_announcement;  // exactly with role Relay
  std::optional<std::uint64_t> client_max_bytes_per_second;  // never zero once decoded
  std::optional<bandwidth::BandwidthAssignment> initial_bandwidth_assignment;  // only in a relay's answer

  friend bool operator==(const ChannelHandshake&, const ChannelHandshake&) = default;
};

enum class ChannelHandshakeErrorKind : std::uint8_t {
  Exporter,
  SessionProtocolNotNegotiated,
  Malformed,  // with the verifier's error
  InvalidPhase,
  InvalidRole,
  InvalidIdentity,
  InvalidExporterBinding,
  InvalidChallenge,
  InvalidPeerChallenge,
  InvalidExpectedPeer,
  MissingRelayAnnouncement,
  UnexpectedRelayAnnouncement,
  InvalidRelayAnnouncement,
  InvalidBandwidthControl,
  InvalidCommandBinding,
  UnexpectedCommand,
  UnexpectedEnvelopeFields,
  BlockBindingMismatch,
  AuthorMismatch,
  ExporterBindingMismatch,
  ExpectedPeerMismatch,
  PeerChallengeMismatch,
};

struct ChannelHandshakeError {
  ChannelHandshakeErrorKind kind;
  platform::VerifyError verifier_error = platform::VerifyError::Malformed;  // meaningful for Malformed only

  ChannelHandshakeError(ChannelHandshakeErrorKind error_kind,  // NOLINT: errors convert from their kind
                        platform::VerifyError verifier = platform::VerifyError::Malformed)
      : kind(error_kind), verifier_error(verifier) {}

  friend bool operator==(const ChannelHandshakeError& a, const ChannelHandshakeError& b) {
    return a.kind == b.kind && (a.kind != ChannelHandshakeErrorKind::Malformed || a.verifier_error == b.verifier_error);
  }
};

std::string to_string(const ChannelHandshakeError& error);
// The variant's name; Malformed shows its verifier error in parentheses.
std::string debug_string(const ChannelHandshakeError& error);

// The structural rules both the encoder and the decoder apply.
std::expected<void, ChannelHandshakeError> validate_shape(const ChannelHandshake& handshake);

// The KMCH buffer (format version 2).
std::expected<std::vector<std::uint8_t>, ChannelHandshakeError> encode_channel_handshake(
    const ChannelHandshake& handshake);

// None when the bytes are not a channel handshake at all (short, or another identifier).
std::expected<std::optional<ChannelHandshake>, ChannelHandshakeError> decode_channel_handshake(
    platform::ByteView bytes);

// The client's opening record for this connection, with a fresh random challenge.
ChannelHandshake client_request(std::string identity, const ExporterBinding& exporter_binding,
                                std::optional<std::uint64_t> client_max_bytes_per_second);

// --- the exporter binding ---

// The exporter context for a session protocol version: (0, 1, version).
inline std::array<std::uint8_t, 3> exporter_context(std::uint8_t version) { return {0, 1, version}; }

// The session protocol version the negotiated application protocol stands for (169 or
// 168); SessionProtocolNotNegotiated without one or for any other protocol.
std::expected<std::uint8_t, ChannelHandshakeError> session_protocol_version(
    std::optional<platform::ByteView> negotiated_protocol);

// A connection's TLS keying-material exporter: fills `out` for the label and context, or
// returns false when its session cannot export.
template <class F>
concept KeyingMaterialExporter = requires(F& exporter, platform::MutableByteView out, platform::ByteView label,
                                          platform::ByteView context) {
  { exporter(out, label, context) } -> std::convertible_to<bool>;
};

// The 32 bytes that bind a handshake to its connection, from the connection's negotiated
// protocol and exporter.
template <KeyingMaterialExporter Exporter>
std::expected<ExporterBinding, ChannelHandshakeError> channel_exporter_binding(
    std::optional<platform::ByteView> negotiated_protocol, Exporter&& export_keying_material) {
  auto version = session_protocol_version(negotiated_protocol);
  if (!version) return std::unexpected(version.error());
  ExporterBinding binding{};
  const auto context = exporter_context(*version);
  if (!export_keying_material(platform::MutableByteView(binding), platform::as_bytes(labels::CHANNEL_EXPORTER),
                              platform::ByteView(context))) {
    return std::unexpected(ChannelHandshakeError(ChannelHandshakeErrorKind::Exporter));
  }
  return binding;
}

// --- checking a received handshake ---

// Who spoke on the connection, once its handshake passed every check.
struct AuthenticatedChannelPeer {
  std::string identity;
  crypto::VerifyingKey verifying_key;  // the key that verified the envelope
  std::optional<RelayAnnouncement> relay_announcement;
  Role role = Role::Client;
};

struct ExpectedChannelMessage {
  std::string_view local_identity;
  std::optional<std::string_view> expected_author;
  Role role = Role::Relay;
  Phase phase = Phase::Response;
  std::uint16_t command = commands::CHANNEL_HANDSHAKE_RESPONSE;
};

// Checks a received handshake in a verified envelope and its block against this
// connection's own exporter binding (or the error computing it gave). None when the
// block's payload is not a channel handshake.
std::expected<std::optional<AuthenticatedChannelPeer>, ChannelHandshakeError> validate_channel_message(
    const api::VerifiedEnvelopeRef& envelope, const block::BlockRef& block,
    const std::expected<ExporterBinding, ChannelHandshakeError>& connection_binding,
    const ExpectedChannelMessage& expected);

// A relay's answer (phase 1, command 2) that also echoes the local challenge.
std::expected<std::optional<AuthenticatedChannelPeer>, ChannelHandshakeError> validate_channel_response(
    const api::VerifiedEnvelopeRef& envelope, const block::BlockRef& block,
    const std::expected<ExporterBinding, ChannelHandshakeError>& connection_binding, std::string_view local_identity,
    std::optional<std::string_view> expected_author, Role role, const Challenge& local_challenge);

}  // namespace relay_lib::transport::channel_handshake
