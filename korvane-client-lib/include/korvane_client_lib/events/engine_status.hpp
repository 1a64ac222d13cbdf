#pragma once
// The status notices the network engine gives each local identity's listener.

#include <cstdint>
#include <string>
#include <variant>

#include "relay_lib/bandwidth/assignment.hpp"

namespace korvane_client_lib::events {

namespace engine_status {

// The identity has an authenticated circuit (sent just before IdentityEvents::ready).
struct Ready {
  bool operator==(const Ready&) const = default;
};
// A relay client adopted this bandwidth assignment for the identity.
struct BandwidthAssigned {
  std::string relay;
  relay_lib::bandwidth::BandwidthAssignment assignment;
  bool operator==(const BandwidthAssigned&) const = default;
};
// The identity is about to be announced to the relays.
struct Announcing {
  bool operator==(const Announcing&) const = default;
};
// A relay connection of the identity came up, `connect_ms` after the attempt began.
struct RelayConnected {
  std::string relay;
  std::uint64_t connect_ms = 0;
  bool operator==(const RelayConnected&) const = default;
};
// A relay connection was detached.
struct RelayDisconnected {
  std::string relay;
  bool operator==(const RelayDisconnected&) const = default;
};
// A connection attempt failed while no relay at all was connected.
struct ConnectFailed {
  std::string relay;
  std::string error;
  bool operator==(const ConnectFailed&) const = default;
};
// The number of active authenticated circuits, after each maintenance report.
struct Maintenance {
  std::uint64_t circuits = 0;
  bool operator==(const Maintenance&) const = default;
};
// A peer topology event a relay reported and the engine applied.
struct PeerEvent {
  std::string event;
  std::string node_type;
  std::string peer;
  bool operator==(const PeerEvent&) const = default;
};
// The identity's stream state or peer sessions failed to initialise.
struct IdentityFailed {
  std::string message;
  bool operator==(const IdentityFailed&) const = default;
};

}  // namespace engine_status

// Tagged 0 to 8 in this order (EngineStatus::index()).
using EngineStatus =
    std::variant<engine_status::Ready, engine_status::BandwidthAssigned, engine_status::Announcing,
                 engine_status::RelayConnected, engine_status::RelayDisconnected, engine_status::ConnectFailed,
                 engine_status::Maintenance, engine_status::PeerEvent, engine_status::IdentityFailed>;

}  // namespace korvane_client_lib::events
