#pragma once
// The errors of a session route (the circuit sessions a session packet is packed over):
// its first-hop size bound, building the onion block over its hop sessions, and mining and
// finishing that block.

#include <cstddef>
#include <cstdint>
#include <string>

namespace relay_lib::mining {

struct SessionRouteError {
  enum class Kind : std::uint8_t {
    // the first-hop size bound
    OnionRawOverflow,
    OnionLayerBoundOverflow,
    OnionHopBoundOverflow,
    NoActiveHops,
    CiphertextBoundOverflow,
    BlockRawOverflow,
    BlockRawTooLarge,
    PacketRawOverflow,
    PacketRawTooLarge,
    BlockBoundOverflow,
    ProofCount,  // count: the proofs the envelope would carry
    EnvelopeSizeOverflow,
    // building the block
    SessionsRetired,
    SessionOwnerMismatch,
    NoSessionHops,
    HopIndexOutOfRange,
    // mining and finishing it
    Block,  // detail: the block's text
    SessionsInvalidated,
    // a hop session's own failure while building or finishing
    Session,  // detail: the hop session's text
  };
  Kind kind;
  std::string detail;
  std::size_t count = 0;

  SessionRouteError(Kind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}  // NOLINT
  bool operator==(const SessionRouteError&) const = default;
};

// The display text.
std::string to_string(const SessionRouteError& error);

}  // namespace relay_lib::mining
