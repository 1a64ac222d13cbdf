/*
 * Gives each peer session error a readable sentence, built from the error's own details for a
 * transport, authentication or registry failure and fixed for the other kinds.
 */
#include "relay_lib/transport/peer_authentication/error.hpp"

namespace relay_lib::transport::peer_authentication {

std::string to_string(const PeerSessionError& error) {
  using Kind = PeerSessionError::Kind;
  switch (error.kind()) {
    case Kind::InvalidPeer: return "Invalid peer session identity";
    case Kind::SelfPeer: return "Peer session cannot target the local identity";
    case Kind::MalformedControl: return "Malformed peer session control";
    case Kind::ControlTooLarge: return "Peer session control exceeds its size limit";
    case Kind::UnexpectedControl: return "Peer session control has an unexpected phase or request";
    case Kind::Capacity: return "Peer session capacity is exhausted";
    case Kind::SetupBusy: return "Peer session setup capacity is exhausted";
    case Kind::Timeout: return "Peer session setup timed out";
    case Kind::Cancelled: return "Peer session setup was cancelled";
    case Kind::StateUnavailable: return "Peer session state is unavailable";
    // transport_text is dereferenced here, so an error of this kind must carry its text. The two
    // cases below likewise need their inner error, whose wording is passed on unchanged.
    case Kind::Transport: return "Peer session transport failed: " + *error.transport_text();
    case Kind::Authentication: return crypto::session::to_string(*error.authentication());
    case Kind::Registry: return crypto::session::to_string(*error.registry());
  }
  return "Peer session error";
}

}  // namespace relay_lib::transport::peer_authentication
