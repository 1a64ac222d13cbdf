/*
 * Turns a handshake error into text in two forms: a sentence for people and the bare kind name for
 * diagnostics. Both functions switch on the error's kind, and only the malformed kind adds detail,
 * taken from the verifier error carried in the same object. The two switches list the same kinds,
 * so a new kind needs an entry in each. Neither function keeps state, so they can be called in any
 * order.
 */
#include <string>

#include "relay_lib/transport/channel_handshake.hpp"

namespace relay_lib::transport::channel_handshake {

// Each case returns directly and there is no default label, so a compiler that warns about
// unhandled enumerators can point out a kind that was added without a text.
std::string to_string(const ChannelHandshakeError& error) {
  using enum ChannelHandshakeErrorKind;
  switch (error.kind) {
    case Exporter: return "QUIC exporter binding failed";
    case SessionProtocolNotNegotiated: return "relay did not negotiate the required session protocol";
    // The verifier error is read for this kind alone; for the others it is ignored, whatever it
    // holds.
    case Malformed: return "malformed channel handshake: " + std::string(platform::to_string(error.verifier_error));
    case InvalidPhase: return "invalid channel handshake phase";
    case InvalidRole: return "invalid channel handshake role";
    case InvalidIdentity: return "invalid channel handshake identity";
    case InvalidExporterBinding: return "invalid channel exporter binding";
    case InvalidChallenge: return "invalid channel handshake challenge";
    case InvalidPeerChallenge: return "invalid channel handshake peer challenge";
    case InvalidExpectedPeer: return "invalid expected channel peer identity";
    case MissingRelayAnnouncement: return "relay channel handshake is missing its announcement";
    case UnexpectedRelayAnnouncement: return "client channel handshake contains a relay announcement";
    case InvalidRelayAnnouncement: return "invalid channel relay announcement";
    case InvalidBandwidthControl: return "invalid channel bandwidth control";
    case InvalidCommandBinding: return "invalid channel handshake command binding";
    case UnexpectedCommand: return "unexpected channel handshake command";
    case UnexpectedEnvelopeFields: return "channel handshake contains unexpected envelope fields";
    case BlockBindingMismatch: return "channel handshake block is not envelope-bound";
    case AuthorMismatch: return "channel handshake author mismatch";
    case ExporterBindingMismatch: return "channel handshake exporter binding mismatch";
    case ExpectedPeerMismatch: return "channel handshake expected peer mismatch";
    case PeerChallengeMismatch: return "channel handshake peer challenge mismatch";
  }
  // Reached only when kind holds a value outside the listed enumerators, for example one cast from
  // an integer. Without this return, control would run off the end of a non-void function, which
  // is undefined behaviour.
  return "channel handshake error";
}

std::string debug_string(const ChannelHandshakeError& error) {
  using enum ChannelHandshakeErrorKind;
  switch (error.kind) {
    case Exporter: return "Exporter";
    case SessionProtocolNotNegotiated: return "SessionProtocolNotNegotiated";
    // The detail goes in parentheses: a verifier text of "too short" gives "Malformed(too short)".
    case Malformed: return "Malformed(" + std::string(platform::to_string(error.verifier_error)) + ")";
    case InvalidPhase: return "InvalidPhase";
    case InvalidRole: return "InvalidRole";
    case InvalidIdentity: return "InvalidIdentity";
    case InvalidExporterBinding: return "InvalidExporterBinding";
    case InvalidChallenge: return "InvalidChallenge";
    case InvalidPeerChallenge: return "InvalidPeerChallenge";
    case InvalidExpectedPeer: return "InvalidExpectedPeer";
    case MissingRelayAnnouncement: return "MissingRelayAnnouncement";
    case UnexpectedRelayAnnouncement: return "UnexpectedRelayAnnouncement";
    case InvalidRelayAnnouncement: return "InvalidRelayAnnouncement";
    case InvalidBandwidthControl: return "InvalidBandwidthControl";
    case InvalidCommandBinding: return "InvalidCommandBinding";
    case UnexpectedCommand: return "UnexpectedCommand";
    case UnexpectedEnvelopeFields: return "UnexpectedEnvelopeFields";
    case BlockBindingMismatch: return "BlockBindingMismatch";
    case AuthorMismatch: return "AuthorMismatch";
    case ExporterBindingMismatch: return "ExporterBindingMismatch";
    case ExpectedPeerMismatch: return "ExpectedPeerMismatch";
    case PeerChallengeMismatch: return "PeerChallengeMismatch";
  }
  // For an unlisted value the name of the type stands in for the kind.
  return "ChannelHandshakeError";
}

}  // namespace relay_lib::transport::channel_handshake
