/*
 * Converts channel handshakes between their struct and a FlatBuffers message, and checks which
 * fields may appear together. validate_shape holds those rules and runs before encoding and again
 * after decoding, so both directions accept the same combinations. Decoding first looks for the
 * file identifier, then verifies the buffer, then tests raw numbers and lengths, and only then
 * fills the struct; each step relies on the one before. client_request fills in a client's opening
 * message, and session_protocol_version turns the negotiated protocol name into a version.
 */
#include <algorithm>

#include "../../bandwidth/assignment_table.hpp"
#include "platform/random.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/channel_handshake_generated.h"
#include "relay_lib/transport/channel_handshake.hpp"
#include "relay_lib/transport/quic/session_protocols.hpp"

namespace relay_lib::transport::channel_handshake {

namespace channel_codec_detail {

namespace wire = korvanemesh::channel_handshake;

std::unexpected<ChannelHandshakeError> refuse(ChannelHandshakeErrorKind kind) {
  return std::unexpected(ChannelHandshakeError(kind));
}

bool is_identity_text(std::string_view text) {
  // The text must parse as a verifying key, so being non-empty is not enough.
  return !text.empty() && crypto::AsymCrypt::verifying_key_from_string(text).has_value();
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_bytes(const flatbuffers::Vector<std::uint8_t>& field) {
  // Copies N bytes without looking at the field's size, so the caller must have checked the length
  // first.
  std::array<std::uint8_t, N> out{};
  std::copy_n(field.data(), N, out.begin());
  return out;
}

}  // namespace channel_codec_detail

// Stops at the first broken rule, so the order of the checks decides which kind is reported when
// several rules are broken.
std::expected<void, ChannelHandshakeError> validate_shape(const ChannelHandshake& h) {
  using channel_codec_detail::refuse;
  using enum ChannelHandshakeErrorKind;
  // The wire format uses 0 for no cap, so a cap set to 0 would come back as unset; it is refused
  // here. An unset cap passes, because an empty optional is not equal to one that holds 0.
  if (h.client_max_bytes_per_second == std::optional<std::uint64_t>(0)) return refuse(InvalidBandwidthControl);
  if (h.initial_bandwidth_assignment && !h.initial_bandwidth_assignment->validate_bounds()) {
    return refuse(InvalidBandwidthControl);
  }
  // A bandwidth cap may appear only in a client's request, and an assignment only in a response
  // from a role other than client.
  const bool client_request = h.phase == Phase::Request && h.role == Role::Client;
  if (h.client_max_bytes_per_second && !client_request) return refuse(InvalidBandwidthControl);
  const bool relay_answer = h.phase == Phase::Response && h.role != Role::Client;
  if (h.initial_bandwidth_assignment && !relay_answer) return refuse(InvalidBandwidthControl);
  if (!channel_codec_detail::is_identity_text(h.identity)) return refuse(InvalidIdentity);
  if (h.expected_peer && !channel_codec_detail::is_identity_text(*h.expected_peer)) return refuse(InvalidExpectedPeer);
  // A response needs both expected_peer and peer_challenge, and lacking either gives
  // InvalidPeerChallenge. A request may name an expected_peer but must not carry a peer_challenge.
  if (h.phase == Phase::Response && !(h.expected_peer && h.peer_challenge)) return refuse(InvalidPeerChallenge);
  if (h.phase == Phase::Request && h.peer_challenge) return refuse(InvalidPeerChallenge);
  // A relay has to announce itself with a listening port in requests and responses alike, while a
  // client must not announce at all.
  if (h.role == Role::Relay) {
    if (!h.relay_announcement) return refuse(MissingRelayAnnouncement);
    if (!h.relay_announcement->listening_port) return refuse(InvalidRelayAnnouncement);
  } else if (h.role == Role::Client && h.relay_announcement) {
    return refuse(UnexpectedRelayAnnouncement);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ChannelHandshakeError> encode_channel_handshake(const ChannelHandshake& h) {
  namespace wire = channel_codec_detail::wire;
  if (auto shape = validate_shape(h); !shape) return std::unexpected(shape.error());

  flatbuffers::FlatBufferBuilder builder(256);
  // Strings, vectors and nested tables are written before the root table is started, because a
  // FlatBufferBuilder cannot build one inside another. An offset left at its default makes that
  // field absent in the message.
  const auto identity = builder.CreateString(h.identity);
  const auto binding = builder.CreateVector(h.exporter_binding.data(), h.exporter_binding.size());
  const auto challenge = builder.CreateVector(h.challenge.data(), h.challenge.size());
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> peer_challenge;
  if (h.peer_challenge) peer_challenge = builder.CreateVector(h.peer_challenge->data(), h.peer_challenge->size());
  flatbuffers::Offset<flatbuffers::String> expected_peer;
  if (h.expected_peer) expected_peer = builder.CreateString(*h.expected_peer);
  flatbuffers::Offset<wire::RelayAnnouncement> announcement;
  if (h.relay_announcement) {
    // A missing port is written as 0, which decoding turns back into a missing port.
    announcement = wire::CreateRelayAnnouncement(builder, h.relay_announcement->publicly_discoverable,
                                                 h.relay_announcement->listening_port.value_or(0));
  }
  // The nested table is written with the assignment record's own writer: the two tables
  // share their layout.
  flatbuffers::Offset<wire::InitialBandwidthAssignment> assignment;
  if (h.initial_bandwidth_assignment) {
    assignment = flatbuffers::Offset<wire::InitialBandwidthAssignment>(
        bandwidth::write_assignment(builder, *h.initial_bandwidth_assignment).o);
  }
  const auto root = wire::CreateChannelHandshake(
      builder, FORMAT_VERSION, static_cast<std::uint8_t>(h.phase), static_cast<std::uint8_t>(h.role), identity,
      binding, challenge, peer_challenge, expected_peer, announcement, h.client_max_bytes_per_second.value_or(0),
      assignment);
  wire::FinishChannelHandshakeBuffer(builder, root);
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::expected<std::optional<ChannelHandshake>, ChannelHandshakeError> decode_channel_handshake(
    platform::ByteView bytes) {
  namespace wire = channel_codec_detail::wire;
  using channel_codec_detail::refuse;
  using enum ChannelHandshakeErrorKind;
  // FlatBuffers places the identifier in bytes 4 to 7, after the root offset. Input shorter than 8
  // bytes or with another identifier yields an empty optional and no error, so a caller can tell
  // other data from a damaged handshake.
  if (bytes.size() < 8 || platform::as_text(bytes.subspan(4, 4)) != FILE_IDENTIFIER) return std::nullopt;
  // Verification must come before the accessors below, because they follow offsets taken from the
  // input without checking them again.
  auto verified = platform::verify_buffer<wire::ChannelHandshake>(
      bytes, {.max_bytes = std::size_t{1} << 31, .max_depth = 64, .max_tables = 1'000'000},
      platform::FileIdentifier("KMCH"));
  if (!verified) return std::unexpected(ChannelHandshakeError(Malformed, verified.error()));
  const wire::ChannelHandshake& table = **verified;

  // The raw numbers are tested before the casts further down, so a value such as 2 is refused and
  // never becomes a Phase or Role.
  if (table.phase() > 1) return refuse(InvalidPhase);
  if (table.role() > 1) return refuse(InvalidRole);
  // These exact lengths are what fixed_bytes relies on; a shorter vector would make its copy read
  // past the end.
  if (table.exporter_binding()->size() != BINDING_LEN) return refuse(InvalidExporterBinding);
  if (table.challenge()->size() != CHALLENGE_LEN) return refuse(InvalidChallenge);
  if (table.peer_challenge() && table.peer_challenge()->size() != CHALLENGE_LEN) return refuse(InvalidPeerChallenge);

  ChannelHandshake h;
  h.phase = static_cast<Phase>(table.phase());
  h.role = static_cast<Role>(table.role());
  h.identity = table.identity()->str();
  h.exporter_binding = channel_codec_detail::fixed_bytes<BINDING_LEN>(*table.exporter_binding());
  h.challenge = channel_codec_detail::fixed_bytes<CHALLENGE_LEN>(*table.challenge());
  if (table.peer_challenge()) h.peer_challenge = channel_codec_detail::fixed_bytes<CHALLENGE_LEN>(*table.peer_challenge());
  if (table.expected_peer()) h.expected_peer = table.expected_peer()->str();
  if (const auto* announcement = table.relay_announcement()) {
    const std::uint16_t port = announcement->listening_port();
    h.relay_announcement = RelayAnnouncement{announcement->publicly_discoverable(),
                                             port == 0 ? std::nullopt : std::optional(port)};
  }
  // Reverses the value_or(0) used in encoding: 0 means that the client named no cap.
  if (table.client_max_bytes_per_second() != 0) h.client_max_bytes_per_second = table.client_max_bytes_per_second();
  if (const auto* assignment = table.initial_bandwidth_assignment()) {
    auto read = bandwidth::assignment_table::read(*assignment);
    if (!read) return refuse(InvalidBandwidthControl);
    h.initial_bandwidth_assignment = std::move(*read);
  }
  // Catches combinations that are well formed but not allowed. For example, a relay announcement
  // with port 0 has been read as having no port, which this call refuses for a relay.
  if (auto shape = validate_shape(h); !shape) return std::unexpected(shape.error());
  return h;
}

// Draws a new random challenge on each call and leaves the peer, announcement and assignment
// fields unset. Nothing is validated here: a bad identity or a cap of 0 is refused only when the
// request is encoded.
ChannelHandshake client_request(std::string identity, const ExporterBinding& exporter_binding,
                                std::optional<std::uint64_t> client_max_bytes_per_second) {
  ChannelHandshake h;
  h.phase = Phase::Request;
  h.role = Role::Client;
  h.identity = std::move(identity);
  h.exporter_binding = exporter_binding;
  h.challenge = platform::random_array<CHALLENGE_LEN>();
  h.client_max_bytes_per_second = client_max_bytes_per_second;
  return h;
}

std::expected<std::uint8_t, ChannelHandshakeError> session_protocol_version(
    std::optional<platform::ByteView> negotiated_protocol) {
  // A connection without a negotiated protocol and one whose protocol name has no known version
  // end in the same error.
  if (negotiated_protocol) {
    if (auto version = quic::session_protocol_version(platform::as_text(*negotiated_protocol))) return *version;
  }
  return channel_codec_detail::refuse(ChannelHandshakeErrorKind::SessionProtocolNotNegotiated);
}

}  // namespace relay_lib::transport::channel_handshake
