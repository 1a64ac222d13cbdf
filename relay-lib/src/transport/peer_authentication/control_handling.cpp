/*
 * Handles one control message from a peer, in whichever of two roles it calls for. A request or
 * establishment makes this side the responder: the registry does the work and the encoded reply is
 * returned for sending. A challenge or confirmation belongs to a setup begun here, so it is passed
 * to the waiting flight and the reply is empty, which means success with nothing to send.
 */
#include "relay_lib/crypto/base64_utils.hpp"
#include "relay_lib/transport/peer_authentication.hpp"

namespace relay_lib::transport::peer_authentication {

std::expected<std::optional<std::vector<std::uint8_t>>, PeerSessionError> PeerSessionManager::handle_control(
    const crypto::PublicKeyBytes& sender_key, platform::ByteView frame) {
  using Kind = PeerSessionError::Kind;
  using Reply = std::optional<std::vector<std::uint8_t>>;
  if (sender_key == identity_key_.verifying_key().as_bytes()) return std::unexpected(PeerSessionError(Kind::SelfPeer));
  auto decoded = control::decode(frame);
  if (!decoded) return std::unexpected(decoded.error());
  const control::RequestId& request_id = decoded->request_id;

  // Responder: the registry issues the challenge and accepts the establishment.
  const crypto::session::RequestKey request{peer_session_binding(), std::nullopt, sender_key, request_id};
  if (std::holds_alternative<control::Request>(decoded->body)) {
    // The key was authenticated by the caller, so it names a curve point.
    auto owner = crypto::VerifyingKey::from_bytes(sender_key);
    if (!owner) return std::unexpected(PeerSessionError(Kind::InvalidPeer));
    auto challenge = receivers_->challenge_key(*owner, request);
    if (!challenge) return std::unexpected(PeerSessionError(challenge.error()));
    return Reply(control::encode(request_id, control::Challenge{*challenge}));
  }
  if (const auto* establishment = std::get_if<control::Establishment>(&decoded->body)) {
    auto accepted = receivers_->accept_with_policy(request, establishment->establishment,
                                                   crypto::session::SessionAcceptPolicy::ReplaceEndpoint);
    if (!accepted) return std::unexpected(PeerSessionError(accepted.error()));
    return Reply(control::encode(request_id, control::Confirmation{accepted->receiver_confirmation}));
  }

  // Initiator: hand the reply to the setup that waits for it.
  const auto* challenge = std::get_if<control::Challenge>(&decoded->body);
  const flights::ReplyKind kind = challenge ? flights::ReplyKind::Challenge : flights::ReplyKind::Confirmation;
  // Requests and establishments have returned above, so a body that is no challenge must be a
  // confirmation and std::get cannot throw.
  const control::ControlBytes& value =
      challenge ? challenge->challenge : std::get<control::Confirmation>(decoded->body).confirmation;
  const std::string sender = crypto::base64_utils::bytes_to_base64(sender_key);
  std::shared_ptr<flights::Flight> flight;
  {
    std::lock_guard lock(outbound_mutex_);
    auto found = outbound_.flights.find(sender);
    if (found == outbound_.flights.end()) return std::unexpected(PeerSessionError(Kind::UnexpectedControl));
    // The shared pointer keeps the flight alive if it is removed from the map once the lock is
    // gone.
    flight = found->second;
  }
  // A late reply to an earlier setup with the same peer carries that setup's request id and must
  // not reach this one.
  if (flight->request_id() != request_id) return std::unexpected(PeerSessionError(Kind::UnexpectedControl));
  auto delivered = flight->deliver(kind, value);
  if (!delivered) return std::unexpected(delivered.error());
  return Reply();
}

}  // namespace relay_lib::transport::peer_authentication
