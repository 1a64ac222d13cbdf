#include "relay_lib/circuit/topology.hpp"

#include <charconv>

#include "../util/verify_flatbuffer.hpp"
#include "platform/log.hpp"
#include "platform/net/ip.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/peer_topology_generated.h"

namespace relay_lib::circuit::topology {
namespace topology_detail {

namespace wire = korvanemesh::topology;

constexpr std::string_view LOG_TARGET = "relay_lib::circuit::topology";
// A relay sends notices as often as it likes.
constexpr auto REFUSAL_LOG_INTERVAL = std::chrono::seconds(1);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

bool is_identity(std::string_view text) { return crypto::AsymCrypt::verifying_key_from_string(text).has_value(); }

// Decimal digits of a u16, with one optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<HostPort> host_and_port(std::string_view text) {
  // "IPv4:port" or "[IPv6]:port" exactly: the IP in its standard text.
  if (auto parsed = platform::net::parse_socket_addr_padded_port(text)) {
    return HostPort{platform::net::to_string(parsed->ip), parsed->port};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return HostPort{std::string(host), *port};
}

std::uint64_t settle_departure(CircuitManager& manager, const ControlProvenance& provenance,
                               const PeerTopologyEvent& event, bool corroborated) {
  manager.clear_verified_for_target(event.pub_key);
  if (event.node_type != dht::routing::RELAY_NODE) return 0;
  const std::optional<std::string_view> via =
      corroborated ? std::nullopt : std::optional<std::string_view>(provenance.connection_relay);
  const std::uint64_t quarantined = manager.quarantine_circuits_routed_through(event.pub_key, via);
  manager.bump_topology_generation();
  return quarantined;
}

bool same_record(const dht::routing::Node& a, const dht::routing::Node& b) {
  return a.address == b.address && a.port == b.port && a.hostname == b.hostname && a.node_type == b.node_type &&
         a.relay == b.relay;
}

bool has_attachment_link(const FlowNetwork& graph, std::string_view from, std::string_view to) {
  const auto* edge = graph.edge(from, to);
  return edge != nullptr && edge->capacity == routing::flow_net::EDGE_CAPACITY && edge->latency == ATTACHMENT_LATENCY;
}

// What an arrival wrote: whether routes changed, and how many records and links the graph
// had no room for.
struct AttachmentWrite {
  bool changed = false;
  std::uint64_t refused = 0;
};

// The record of the identity, its relay's record when the graph has none, and the links
// both ways, all counted against the share of the relay that sent the notice. Links are
// written only between two records.
AttachmentWrite write_attachment(FlowNetwork& graph, const dht::routing::Node& record, std::string_view relay,
                                 routing::flow_net::LearnedFrom from, const platform::Clock& clock) {
  AttachmentWrite write;
  std::optional<dht::routing::Node> before;
  if (const auto* stored = graph.node(record.id)) before = *stored;
  if (graph.update_node(record, from)) {
    write.changed = !before || !same_record(*before, *graph.node(record.id));
  } else {
    ++write.refused;
  }
  if (graph.node(relay) == nullptr) {
    const auto placeholder = dht::routing::Node::create(std::string(relay), std::string(dht::routing::UNSPECIFIED_ADDRESS),
                                                        0, dht::routing::RELAY_NODE, clock);
    if (graph.update_node(placeholder, from)) {
      write.changed = true;
    } else {
      ++write.refused;
    }
  }
  if (record.id == relay) return write;
  const bool both_recorded = graph.node(record.id) != nullptr && graph.node(relay) != nullptr;
  for (const auto& [source, target] : {std::pair<std::string_view, std::string_view>{record.id, relay},
                                       std::pair<std::string_view, std::string_view>{relay, record.id}}) {
    if (has_attachment_link(graph, source, target)) continue;
    if (both_recorded && graph.add_edge(source, target, routing::flow_net::EDGE_CAPACITY, ATTACHMENT_LATENCY, from)) {
      write.changed = true;
    } else {
      ++write.refused;
    }
  }
  return write;
}

}  // namespace topology_detail

std::expected<PeerTopologyEvent, PeerTopologyEventError> PeerTopologyEvent::decode(std::uint8_t kind,
                                                                                   platform::ByteView payload) {
  if (payload.size() < 4) return std::unexpected(PeerTopologyEventError::InvalidBuffer);
  const auto record = util::verify_record<topology_detail::wire::PeerTopologyEvent>(
      payload, {.max_bytes = util::DEFAULT_MAX_BYTES});
  if (!record) return std::unexpected(PeerTopologyEventError::InvalidBuffer);
  const auto* table = record->root;
  if (table->pub_key() == nullptr || table->pub_key()->size() == 0) {
    return std::unexpected(PeerTopologyEventError::InvalidPeer);
  }
  if (table->node_type() > dht::routing::RELAY_NODE) return std::unexpected(PeerTopologyEventError::InvalidPeer);
  const std::string_view pub_key = table->pub_key()->string_view();
  if (!topology_detail::is_identity(pub_key)) return std::unexpected(PeerTopologyEventError::InvalidPeer);
  PeerTopologyEvent event;
  if (table->home_relay() != nullptr) {
    if (!topology_detail::is_identity(table->home_relay()->string_view())) {
      return std::unexpected(PeerTopologyEventError::InvalidHomeRelay);
    }
    event.home_relay = table->home_relay()->str();
  }
  event.pub_key = std::string(pub_key);
  if (table->address() != nullptr) event.address = table->address()->str();
  event.kind = kind;
  event.node_type = table->node_type();
  return event;
}

dht::routing::Node attachment_record(const PeerTopologyEvent& event, const platform::Clock& clock) {
  std::optional<topology_detail::HostPort> parsed;
  if (event.address) parsed = topology_detail::host_and_port(*event.address);
  if (!parsed || parsed->host.empty() || parsed->port == 0) {
    return dht::routing::Node::create(event.pub_key, std::string(dht::routing::UNSPECIFIED_ADDRESS), 0,
                                      event.node_type, clock);
  }
  const bool named = !dht::routing::is_ip_literal(parsed->host);
  dht::routing::Node node = dht::routing::Node::create(event.pub_key, parsed->host, parsed->port, event.node_type, clock);
  if (named) node.hostname = parsed->host;
  return node;
}

PeerTopologyOutcome apply_attachment(CircuitManager& manager, const ControlProvenance& provenance,
                                     const PeerTopologyEvent& event) {
  const std::string_view relay = event.home_relay ? std::string_view(*event.home_relay)
                                                  : std::string_view(provenance.connection_relay);
  const dht::routing::Node record = attachment_record(event, manager.clock());
  const topology_detail::AttachmentWrite write = manager.write_relay_graph([&](FlowNetwork& graph) {
    return topology_detail::write_attachment(graph, record, relay, {provenance.connection_relay}, manager.clock());
  });
  if (write.refused != 0) {
    VLOG_RATE_LIMITED(platform::log::Level::Debug, topology_detail::REFUSAL_LOG_INTERVAL, topology_detail::LOG_TARGET,
                      "peer topology notice refused for lack of room in the relay graph",
                      {"relay", provenance.connection_relay}, {"peer", event.pub_key}, {"refused", write.refused});
  }
  const bool changed = write.changed || event.kind == RECONNECTED;
  if (changed) {
    manager.clear_verified_for_target(event.pub_key);
    manager.bump_topology_generation();
  }
  return {.kind = PeerTopologyOutcome::Kind::Attachment, .changed = changed, .refused = write.refused};
}

}  // namespace relay_lib::circuit::topology
