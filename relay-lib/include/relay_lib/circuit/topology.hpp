#pragma once
// Peer topology events: relays tell the identities attached to them when another identity
// joins the mesh, leaves it or reconnects. An authentic notice updates the relay graph (the
// identity's record and its links with its home relay), and a relay's departure also
// quarantines the circuits that ran through it.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/circuit/relay_error.hpp"

namespace relay_lib::circuit::topology {

using relay_error::ControlProvenance;

// Event kinds, from the control commands 25, 26 and 27.
inline constexpr std::uint8_t JOINED = 0;
inline constexpr std::uint8_t LEFT = 1;
inline constexpr std::uint8_t RECONNECTED = 2;
// An attachment link, both ways: capacity 1,000,000 and latency 10.
inline constexpr std::uint64_t ATTACHMENT_LATENCY = 10;

enum class PeerTopologyEventError : std::uint8_t { InvalidBuffer, InvalidPeer, InvalidHomeRelay };

struct PeerTopologyEvent {
  std::string pub_key;
  std::optional<std::string> address;  // "IP:port", "[IPv6]:port" or "host:port", unchecked
  std::optional<std::string> home_relay;
  std::uint8_t kind = JOINED;
  std::uint8_t node_type = dht::routing::CLIENT_NODE;

  // Verifies and copies the table; the caller supplies the kind.
  static std::expected<PeerTopologyEvent, PeerTopologyEventError> decode(std::uint8_t kind,
                                                                         platform::ByteView payload);
};

struct PeerTopologyOutcome {
  enum class Kind : std::uint8_t { OwnIdentityDeparture, Attachment, Departure, Rejected };
  Kind kind = Kind::Rejected;
  bool changed = false;           // Attachment: the graph changed in a way that invalidates routes
  bool removed = false;           // Departure: the node record was deleted
  bool corroborated = false;      // Departure: a relay departure was confirmed
  std::uint64_t quarantined = 0;  // Departure: circuits quarantined
  // Attachment: records and links not written for lack of room in the relay graph (its
  // bound, or the share of the relay that sent the notice); links wait for both records.
  std::uint64_t refused = 0;

  bool operator==(const PeerTopologyOutcome&) const = default;
};

// What topology handling asks of the local node. is_local_identity is asked while the
// relay graph is write-locked, so no implementation may take that lock.
template <class T>
concept LocalTopology = requires(const T& local, std::string_view identity) {
  { local.is_local_identity(identity) } -> std::convertible_to<bool>;
  { local.first_hop_lost(identity) } -> std::convertible_to<bool>;
  { local.is_relay_connected(identity) } -> std::convertible_to<bool>;
};

// The record an arrival writes: the address parsed from "host:port" (IPv6 in brackets),
// "0.0.0.0" and port 0 when it offers none, and the host name when the host is no IP.
dht::routing::Node attachment_record(const PeerTopologyEvent& event, const platform::Clock& clock);

PeerTopologyOutcome apply_attachment(CircuitManager& manager, const ControlProvenance& provenance,
                                     const PeerTopologyEvent& event);

template <LocalTopology Local>
PeerTopologyOutcome apply_departure(CircuitManager& manager, const ControlProvenance& provenance,
                                    const PeerTopologyEvent& event, const Local& local);

template <LocalTopology Local>
PeerTopologyOutcome apply_peer_topology_event(CircuitManager& manager, const ControlProvenance& provenance,
                                              const PeerTopologyEvent& event, const Local& local) {
  if (!provenance.authentic()) return {PeerTopologyOutcome::Kind::Rejected};
  if (event.kind == LEFT) {
    if (local.is_local_identity(event.pub_key)) return {PeerTopologyOutcome::Kind::OwnIdentityDeparture};
    return apply_departure(manager, provenance, event, local);
  }
  if (local.is_local_identity(event.pub_key)) return {PeerTopologyOutcome::Kind::Attachment, false};
  return apply_attachment(manager, provenance, event);
}

namespace topology_detail {
// Forgets verifications towards the departed identity; for a relay also quarantines the
// circuits through it (only those entered through the reporting relay unless the
// departure is corroborated) and moves the topology generation. Returns the number
// quarantined.
std::uint64_t settle_departure(CircuitManager& manager, const ControlProvenance& provenance,
                               const PeerTopologyEvent& event, bool corroborated);
}  // namespace topology_detail

template <LocalTopology Local>
PeerTopologyOutcome apply_departure(CircuitManager& manager, const ControlProvenance& provenance,
                                    const PeerTopologyEvent& event, const Local& local) {
  const std::string_view departed = event.pub_key;
  const std::string_view anchor = event.home_relay ? std::string_view(*event.home_relay)
                                                   : std::string_view(provenance.connection_relay);
  bool corroborated = false;
  bool still_connected = false;
  if (event.node_type == dht::routing::RELAY_NODE) {
    const bool lost = local.first_hop_lost(departed);
    corroborated = relay_error::relay_departure_is_corroborated(manager, provenance, departed, lost);
    if (corroborated) still_connected = local.is_relay_connected(departed);
  }
  const bool removed = manager.write_relay_graph([&](FlowNetwork& graph) {
    graph.remove_edge(departed, anchor);
    graph.remove_edge(anchor, departed);
    if (corroborated) {
      // While connected to the departed relay, its links with the local identities stay.
      graph.detach_node_except(departed, [&](std::string_view identity) {
        return still_connected && local.is_local_identity(identity);
      });
    }
    const auto* remaining = graph.edges(departed);
    if (remaining != nullptr && !remaining->empty()) return false;
    graph.remove_node(departed);
    return true;
  });
  const std::uint64_t quarantined = topology_detail::settle_departure(manager, provenance, event, corroborated);
  return {PeerTopologyOutcome::Kind::Departure, false, removed, corroborated, quarantined};
}

}  // namespace relay_lib::circuit::topology
