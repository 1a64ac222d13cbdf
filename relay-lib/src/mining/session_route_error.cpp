#include "relay_lib/mining/session_route_error.hpp"

namespace relay_lib::mining {

std::string to_string(const SessionRouteError& error) {
  using Kind = SessionRouteError::Kind;
  switch (error.kind) {
    case Kind::OnionRawOverflow: return "session onion raw size overflow";
    case Kind::OnionLayerBoundOverflow: return "session onion layer size bound overflow";
    case Kind::OnionHopBoundOverflow: return "session onion hop size bound overflow";
    case Kind::NoActiveHops: return "session route has no active hops";
    case Kind::CiphertextBoundOverflow: return "session ciphertext size bound overflow";
    case Kind::BlockRawOverflow: return "session block raw size overflow";
    case Kind::BlockRawTooLarge: return "session block raw payload exceeds the block size limit";
    case Kind::PacketRawOverflow: return "session packet raw size overflow";
    case Kind::PacketRawTooLarge: return "session packet raw payload exceeds the receive limit";
    case Kind::BlockBoundOverflow: return "session block size bound overflow";
    case Kind::ProofCount:
      return "Session envelope has an invalid proof count: " + std::to_string(error.count);
    case Kind::EnvelopeSizeOverflow: return "Session envelope size calculation overflowed";
    case Kind::SessionsRetired: return "Circuit sessions are retired";
    case Kind::SessionOwnerMismatch: return "Route session owner does not match block author";
    case Kind::NoSessionHops: return "Route has no active session hops";
    case Kind::HopIndexOutOfRange: return "Route hop index exceeds protocol range";
    case Kind::SessionsInvalidated: return "Circuit sessions were invalidated during mining";
    case Kind::Block:
    case Kind::Session: return error.detail;
  }
  return "session route error";
}

}  // namespace relay_lib::mining
