/*
 * Checks a received channel handshake against the envelope that carried it, the connection's
 * exporter binding and the caller's expectations, then yields the authenticated peer. Both public
 * functions run the shared checks first and build the peer last, and the response variant also
 * compares the echoed challenge. A result has three states: an error, an empty optional when the
 * block decodes to no handshake, or the peer.
 */
#include <algorithm>

#include "relay_lib/api/envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/transport/channel_handshake.hpp"

namespace relay_lib::transport::channel_handshake {

namespace channel_validation_detail {

// Returning the bare unexpected lets one helper serve functions whose expected types hold
// different values.
std::unexpected<ChannelHandshakeError> refuse(ChannelHandshakeErrorKind kind) {
  return std::unexpected(ChannelHandshakeError(kind));
}

// The command and its signature: the handshake's command, signed by the envelope's author.
std::expected<void, ChannelHandshakeError> check_command(const api::VerifiedEnvelopeRef& envelope,
                                                         std::uint16_t command) {
  using enum ChannelHandshakeErrorKind;
  auto verdict = envelope.verify_command_signature();
  if (!verdict) return refuse(InvalidCommandBinding);
  const auto& cmd = envelope.fields().cmd;
  // With no command present the verdict separates two cases: None means an unexpected command, any
  // other verdict a broken binding.
  if (!cmd) return refuse(*verdict == api::CommandSignatureVerdict::None ? UnexpectedCommand : InvalidCommandBinding);
  // The signature is judged before the value, so a wrong command number is reported only when its
  // signature is valid.
  if (*verdict != api::CommandSignatureVerdict::Valid) return refuse(InvalidCommandBinding);
  if (*cmd != command) return refuse(UnexpectedCommand);
  return {};
}

// Every check but the echo; the handshake that passed them, or none.
std::expected<std::optional<ChannelHandshake>, ChannelHandshakeError> checked_handshake(
    const api::VerifiedEnvelopeRef& envelope, const block::BlockRef& block,
    const std::expected<ExporterBinding, ChannelHandshakeError>& connection_binding,
    const ExpectedChannelMessage& expected) {
  using enum ChannelHandshakeErrorKind;
  // A block without a payload is decoded as an empty view, leaving the decoder to decide what
  // empty input means.
  auto decoded = decode_channel_handshake(block.payload().value_or(platform::ByteView()));
  // Passes on both a decode error and an empty optional, so a block that is no handshake skips the
  // checks below. Callers must not take the empty result for a passed check.
  if (!decoded || !*decoded) return decoded;
  const ChannelHandshake& h = **decoded;

  if (auto command = check_command(envelope, expected.command); !command) return std::unexpected(command.error());
  const api::SerializedDataRef& fields = envelope.fields();
  // An absent ttl counts as 0, so a missing ttl and a ttl of 0 both pass while 1 is refused.
  if (fields.target || fields.ttl.value_or(0) != 0 || fields.circuit_hop || fields.circuit_proof) {
    return refuse(UnexpectedEnvelopeFields);
  }
  // The envelope's data must equal the block byte for byte and the block must have no route, which
  // ties the handshake to the envelope that carries it.
  if (!std::ranges::equal(fields.data, block.bytes()) || block.route_len() != 0) return refuse(BlockBindingMismatch);
  const auto author = block.pub_key();
  // Four statements of the sender must agree: the block's key, the envelope's key, the identity
  // inside the handshake and the envelope's signer. The null test comes first because the others
  // dereference author.
  if (!author || *author != fields.pub_key || *author != h.identity ||
      *author != crypto::AsymCrypt::verifying_key_to_string(envelope.signer())) {
    return refuse(AuthorMismatch);
  }
  if (h.phase != expected.phase) return refuse(InvalidPhase);
  if (h.role != expected.role) return refuse(InvalidRole);
  // A failure to obtain the binding surfaces only here, so a message that fails an earlier check
  // reports that error instead.
  if (!connection_binding) return std::unexpected(connection_binding.error());
  if (*connection_binding != h.exporter_binding) return refuse(ExporterBindingMismatch);
  // The peer may leave out whom it expects; if it names someone, that must be the local identity.
  if (h.expected_peer && *h.expected_peer != expected.local_identity) return refuse(ExpectedPeerMismatch);
  if (expected.expected_author && h.identity != *expected.expected_author) return refuse(ExpectedPeerMismatch);
  return decoded;
}

// Moves the identity out of the handshake, so this must be the last use of it.
AuthenticatedChannelPeer peer_of(const api::VerifiedEnvelopeRef& envelope, ChannelHandshake& h) {
  return AuthenticatedChannelPeer{std::move(h.identity), envelope.signer(), h.relay_announcement, h.role};
}

}  // namespace channel_validation_detail

std::expected<std::optional<AuthenticatedChannelPeer>, ChannelHandshakeError> validate_channel_message(
    const api::VerifiedEnvelopeRef& envelope, const block::BlockRef& block,
    const std::expected<ExporterBinding, ChannelHandshakeError>& connection_binding,
    const ExpectedChannelMessage& expected) {
  auto checked = channel_validation_detail::checked_handshake(envelope, block, connection_binding, expected);
  if (!checked) return std::unexpected(checked.error());
  if (!*checked) return std::nullopt;
  return channel_validation_detail::peer_of(envelope, **checked);
}

std::expected<std::optional<AuthenticatedChannelPeer>, ChannelHandshakeError> validate_channel_response(
    const api::VerifiedEnvelopeRef& envelope, const block::BlockRef& block,
    const std::expected<ExporterBinding, ChannelHandshakeError>& connection_binding, std::string_view local_identity,
    std::optional<std::string_view> expected_author, Role role, const Challenge& local_challenge) {
  auto checked = channel_validation_detail::checked_handshake(
      envelope, block, connection_binding,
      ExpectedChannelMessage{local_identity, expected_author, role, Phase::Response,
                             commands::CHANNEL_HANDSHAKE_RESPONSE});
  if (!checked) return std::unexpected(checked.error());
  if (!*checked) return std::nullopt;
  // The response must echo the challenge issued by this side, so an answer made for a different
  // challenge is refused.
  if ((*checked)->peer_challenge != local_challenge) {
    return channel_validation_detail::refuse(ChannelHandshakeErrorKind::PeerChallengeMismatch);
  }
  return channel_validation_detail::peer_of(envelope, **checked);
}

}  // namespace relay_lib::transport::channel_handshake
