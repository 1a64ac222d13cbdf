/*
 * Applies control messages from relays to the relay graph and the engine, and adds links learned
 * from ordinary traffic. Peer events pass a sender check, decoding and duplicate suppression
 * before they reach the graph; the outcome then decides which sessions are invalidated, which
 * waiters are woken and what is logged. Relay errors follow a shorter path, with their provenance
 * judged by apply_relay_error. The order matters: the duplicate key needs the decoded event, and a
 * sighting is recorded after the graph update because it asks the graph whether it holds the peer.
 */
#include "network/control.hpp"

#include "network/engine_internals.hpp"
#include "network/format_line.hpp"

#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "platform/log.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/relay_error.hpp"
#include "relay_lib/circuit/topology.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/base64_utils.hpp"
#include "relay_lib/schema/peer_topology_generated.h"

namespace korvane_client_lib::network::control {

namespace rt = platform::runtime;
namespace topology = relay_lib::circuit::topology;
using relay_lib::circuit::relay_error::ControlProvenance;
using relay_lib::circuit::relay_error::RelayErrorOutcome;
using relay_lib::dht::routing::Node;

namespace control_detail {

inline constexpr std::uint64_t LINK_CAPACITY = 1'000'000;
inline constexpr std::uint64_t GOSSIP_LATENCY = 10;

// The default covers PEER_RECONNECTED, the one other command that handle_control_cmd passes on. A
// further event command needs its own case here and in event_kind, or it would be treated as a
// reconnection.
std::string_view event_name(std::uint16_t command) {
  switch (command) {
    case relay_lib::commands::PEER_JOINED: return "JOINED";
    case relay_lib::commands::PEER_LEFT: return "LEFT";
    default: return "RECONNECTED";
  }
}

std::uint8_t event_kind(std::uint16_t command) {
  switch (command) {
    case relay_lib::commands::PEER_JOINED: return topology::JOINED;
    case relay_lib::commands::PEER_LEFT: return topology::LEFT;
    default: return topology::RECONNECTED;
  }
}

// Gives the log lines a readable text when the connection's relay identity is not known.
std::string relay_text(const SenderRecord& sender) {
  return sender.relay ? std::string(identity_preview(*sender.relay)) : "an unidentified relay";
}

// The notice's own identifier, read from the table the topology decoder already verified.
std::string event_id_text(platform::ByteView data) {
  // A buffer that fails verification, or one without an identifier, yields empty text. The
  // duplicate key then rests on its other four parts.
  auto record = platform::verify_buffer<korvanemesh::topology::PeerTopologyEvent>(
      data, {.max_bytes = FLATBUFFERS_MAX_BUFFER_SIZE, .max_depth = 64, .max_tables = 1'000'000});
  if (!record) return {};
  const auto* id = (**record).event_id();
  if (id == nullptr) return {};
  return relay_lib::crypto::base64_utils::bytes_to_base64(platform::ByteView(id->data(), id->size()));
}

// Answers the relay graph's questions about this node; never takes the graph's lock.
struct EngineTopology {
  // A plain reference is enough, as the object lives only within handle_peer_event, whose caller's
  // shared pointer keeps the engine alive.
  const NetworkEngine& engine;
  bool is_local_identity(std::string_view identity) const { return engine.is_local_identity(identity); }
  bool first_hop_lost(std::string_view relay) const { return engine.first_hop_lost(relay); }
  bool is_relay_connected(std::string_view relay) const { return engine.connected_relay_identities().contains(relay); }
};

// Makes a single pass and does not retry, unlike announcement_task. A pass that finds no connected
// relay counts as success and logs nothing.
rt::Task<void> restore_identity_route(std::shared_ptr<NetworkEngine> engine, std::string identity) {
  auto announced = co_await engine->announce_identity_to_relays(identity);
  if (!announced) {
    engine->notify_peer_log(format_line("Failed to restore identity route for {}: {}", identity_preview(identity),
                                   to_string(announced.error())));
  }
}

// Records an arrival and answers whether to announce it (no earlier sighting, or one older
// than the announce period). Only a peer the relay graph holds, or a local identity, is
// recorded: the graph bounds what each relay's notices may add, and a peer it refused would
// otherwise be kept for days. The graph is read under the entry's lock, so a departure that
// drops the record and then the sighting cannot fall between the check and the write.
bool record_sighting(const NetworkEngine& engine, NetworkEngine::InstantMap& sightings, const std::string& peer) {
  const platform::Instant now = rt::now();
  const bool local = engine.is_local_identity(peer);
  const auto& circuits = *engine.circuit_manager();
  bool announce = false;
  sightings.compute(peer, [&](std::optional<platform::Instant>& seen) {
    const bool held = local || circuits.read_relay_graph([&](const relay_lib::routing::flow_net::FlowNetwork& graph) {
      return graph.node(peer) != nullptr;
    });
    // Clearing the value takes back any earlier sighting, so if the graph accepts the peer later,
    // that arrival counts as its first.
    if (!held) {
      seen.reset();
      return;
    }
    // The time is renewed on each recorded arrival, announced or not. A peer arriving every 30 s
    // is therefore announced once and then stays quiet, and a gap of exactly 60 s is still too
    // short.
    announce = !seen || now - *seen > ARRIVAL_ANNOUNCE_PERIOD;
    seen = now;
  });
  return announce;
}

bool handle_peer_event(std::uint16_t command, platform::ByteView payload, const SenderRecord& sender,
                       NetworkEngine::InstantMap& sightings, const std::shared_ptr<NetworkEngine>& engine) {
  const std::string_view name = event_name(command);
  // The notice must come from the relay at the other end of this connection: its identity is
  // known, it is the signer, and there are no routing fields. A notice signed by relay B that
  // arrives over a connection to relay A fails the signer test and is logged before its payload is
  // decoded.
  if (!sender.relay || sender.signer != *sender.relay || sender.routed) {
    engine->notify_peer_log(format_line("SECURITY: ignored PEER_{} signed by {} on a connection to {} (routed={})", name,
                                   identity_preview(sender.signer), relay_text(sender),
                                   sender.routed ? "true" : "false"));
    return true;
  }
  auto block = relay_lib::block::Block::from_bytes(payload);
  // An undecodable block or event is dropped without a log line and before the duplicate check, so
  // it leaves no key behind.
  if (!block) return true;
  auto event = topology::PeerTopologyEvent::decode(event_kind(command), block->data);
  if (!event) return true;
  // The signer is part of the key, so the same arrival reported by two relays is handled twice and
  // only a repeat from the same relay is suppressed. A missing home relay is replaced by the
  // signer.
  const std::string key = format_line("{}:{}:{}:{}:{}", name, event->pub_key,
                                      event->home_relay ? *event->home_relay : sender.signer, sender.signer,
                                      event_id_text(block->data));
  auto& dedup = EngineInternals::relay_event_dedup(*engine);
  if (dedup.contains(key)) return true;
  // Inserted before the event is applied, so a repeat is suppressed even when the graph rejects
  // the first one.
  dedup.insert(key, std::monostate{});

  const std::string node_type = event->node_type == relay_lib::dht::routing::RELAY_NODE ? "Relay" : "Client";
  const std::string peer(identity_preview(event->pub_key));
  const ControlProvenance provenance{*sender.relay, sender.signer, sender.routed};
  const EngineTopology local{*engine};
  const auto outcome = topology::apply_peer_topology_event(*engine->circuit_manager(), provenance, *event, local);
  // The short circuit keeps a departure from recording a sighting. For the other two commands the
  // outcome kind plays no part, since record_sighting looks at the graph itself.
  const bool announce =
      command != relay_lib::commands::PEER_LEFT && record_sighting(*engine, sightings, event->pub_key);
  using Kind = topology::PeerTopologyOutcome::Kind;
  switch (outcome.kind) {
    case Kind::OwnIdentityDeparture:
      engine->notify_peer_log(format_line("Ignoring stale PEER_LEFT for own identity {}; re-announcing", peer));
      // This function is not a coroutine and cannot await the announcement, so a tracked task
      // takes it over with its own hold on the engine.
      engine->spawn_tracked(restore_identity_route(engine, event->pub_key));
      break;
    case Kind::Attachment:
      // A reconnection invalidates the peer's sessions even if the graph did not change, while a
      // plain arrival leaves them in place.
      if (command == relay_lib::commands::PEER_RECONNECTED)
        peer_sessions::invalidate_peer_sessions(*engine, event->pub_key);
      // Waking and announcing are independent: a changed attachment may pass quietly within the
      // announce period, and an unchanged one may still be announced after it.
      if (outcome.changed) engine->topology_changed().notify_one();
      if (announce) {
        engine->notify_peer_log(format_line("Peer {}: {} {} addr={} relay={}", name, node_type, peer,
                                       event->address ? *event->address : "no-addr", identity_preview(sender.signer)));
        engine->notify_status(events::engine_status::PeerEvent{std::string(name), node_type, peer});
      }
      break;
    case Kind::Departure:
      // Without its sighting, a peer that returns is announced at once instead of waiting out the
      // period. If the graph removed nothing, the sighting and the sessions stay.
      if (outcome.removed) {
        sightings.erase(event->pub_key);
        peer_sessions::invalidate_peer_sessions(*engine, event->pub_key);
      }
      // A relay's departure wakes the waiters even when no circuit was quarantined. A client's
      // departure does not wake them here.
      if (event->node_type == relay_lib::dht::routing::RELAY_NODE) {
        if (outcome.quarantined > 0) {
          engine->notify_peer_log(format_line("Peer LEFT: quarantined {} circuit(s) routed through relay {} pending re-verification",
                                         outcome.quarantined, peer));
          engine->settle_stale_pending_acks();
        }
        engine->topology_changed().notify_one();
      }
      engine->notify_peer_log(format_line("Peer {}: {} {}", name, node_type, peer));
      break;
    case Kind::Rejected: break;
  }
  return true;
}

void handle_relay_error(platform::ByteView payload, const SenderRecord& sender, NetworkEngine& engine) {
  // An unknown relay is passed on as an empty identity. Unlike handle_peer_event, this function
  // makes no sender check of its own and acts on the verdict in the outcome.
  const ControlProvenance provenance{sender.relay.value_or(std::string()), sender.signer, sender.routed};
  const RelayErrorOutcome outcome =
      relay_lib::circuit::relay_error::apply_relay_error(*engine.circuit_manager(), provenance, payload);
  switch (outcome.kind) {
    case RelayErrorOutcome::Kind::UntrustedSigner:
    case RelayErrorOutcome::Kind::Routed:
    case RelayErrorOutcome::Kind::Stale:
      engine.notify_peer_log(format_line("SECURITY: ignored RELAY_ERROR signed by {} on a connection to {} (routed={})",
                                    identity_preview(sender.signer), relay_text(sender),
                                    sender.routed ? "true" : "false"));
      break;
    case RelayErrorOutcome::Kind::Malformed: break;
    case RelayErrorOutcome::Kind::NextHopUnreachable:
      // Sessions toward the unreachable hop are invalidated in any case; acknowledgements are
      // settled and waiters woken only if circuits were quarantined.
      peer_sessions::invalidate_peer_sessions(engine, outcome.next_hop);
      if (outcome.quarantined > 0) {
        engine.notify_peer_log(format_line(
            "RELAY_ERROR: relay {} cannot reach {}; quarantined {} adjacent circuit(s) pending re-verification",
            identity_preview(sender.signer), identity_preview(outcome.next_hop), outcome.quarantined));
        engine.settle_stale_pending_acks();
        engine.topology_changed().notify_one();
      }
      break;
  }
}

}  // namespace control_detail

bool handle_control_cmd(std::uint16_t command, platform::ByteView payload, const SenderRecord& sender,
                        NetworkEngine::InstantMap& peer_sightings, const std::shared_ptr<NetworkEngine>& engine) {
  switch (command) {
    case relay_lib::commands::PEER_JOINED:
    case relay_lib::commands::PEER_LEFT:
    case relay_lib::commands::PEER_RECONNECTED:
      return control_detail::handle_peer_event(command, payload, sender, peer_sightings, engine);
    case relay_lib::commands::RELAY_ERROR:
      control_detail::handle_relay_error(payload, sender, *engine);
      return true;
    default: return false;
  }
}

void learn_sender_attachment(NetworkEngine& engine, const client::RelayClient& client, std::string_view sender) {
  const auto& circuits = engine.circuit_manager();
  const bool known = circuits->read_relay_graph(
      [&](const relay_lib::routing::flow_net::FlowNetwork& graph) { return graph.node(sender) != nullptr; });
  // A sender already in the graph is left as it is, whichever relay it is attached to, so ordinary
  // traffic does not move an existing attachment.
  if (known) return;
  auto relay = client.relay_identity()->get();
  // The link needs the relay as its other end, so nothing is written without its identity. The
  // sender stays unknown, and its next message can try again.
  if (!relay || relay->empty()) {
    engine.notify_peer_log("RX: relay identity unavailable for gossip learning");
    return;
  }
  const Node node = Node::create(std::string(sender), "0.0.0.0", 0, relay_lib::dht::routing::CLIENT_NODE, circuits->clock());
  circuits->write_relay_graph([&](relay_lib::routing::flow_net::FlowNetwork& graph) {
    graph.update_node(node);
    // The edges are directed, so one is added each way to make the sender reachable and able to
    // reach the relay.
    graph.add_edge(*relay, sender, control_detail::LINK_CAPACITY, control_detail::GOSSIP_LATENCY);
    graph.add_edge(sender, *relay, control_detail::LINK_CAPACITY, control_detail::GOSSIP_LATENCY);
  });
  circuits->bump_topology_generation();
  engine.topology_changed().notify_one();
  engine.notify_peer_log(format_line("RX GOSSIP LEARN: {} now routable via relay {}", identity_preview(sender),
                                identity_preview(*relay)));
}

}  // namespace korvane_client_lib::network::control
