/*
 * Tests how a relay's notice about a peer is decoded and then applied to the relay graph and
 * circuit pool of one manager. The first two tests cover the steps that need no manager: bytes
 * become an event or an error, and an event becomes a node record. The fixture tests skip the
 * bytes, hand events straight to apply_peer_topology_event, and read the graph, the topology
 * generation and circuit health back from the manager. State builds up inside a test, so the order
 * of its notices matters: later expectations rest on records and links left by earlier ones.
 */
#include "relay_lib/circuit/topology.hpp"

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "pool_fixture.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/peer_topology_generated.h"

namespace relay_lib::circuit::topology {
namespace {

using dht::routing::CLIENT_NODE;
using dht::routing::RELAY_NODE;
using Kind = PeerTopologyOutcome::Kind;

// The public half of a newly generated signing key, as text. Decoding refuses text that is not
// such a key, so the decode tests need real ones rather than short labels.
std::string new_identity() {
  return crypto::AsymCrypt::verifying_key_to_string(crypto::AsymCrypt::generate_key_pair_signing().second);
}

// Answers the topology code's questions about this node from plain sets, which a test can change
// between notices. RelayDepartures uses that to turn an unconfirmed departure into a confirmed one
// on the same graph.
struct FakeLocal {
  routing::flow_net::IdentitySet local;
  routing::flow_net::IdentitySet lost;
  routing::flow_net::IdentitySet connected;

  bool is_local_identity(std::string_view id) const { return local.contains(id); }
  bool first_hop_lost(std::string_view id) const { return lost.contains(id); }
  bool is_relay_connected(std::string_view id) const { return connected.contains(id); }
};
static_assert(LocalTopology<FakeLocal>);

// Builds the payload of a notice. An empty optional becomes a null offset, which FlatBuffers
// leaves out of the table, so an absent key and a present but empty key are different payloads.
std::vector<std::uint8_t> encode(std::optional<std::string> pub_key, std::uint8_t node_type,
                                 std::optional<std::string> address = std::nullopt,
                                 std::optional<std::string> home_relay = std::nullopt) {
  flatbuffers::FlatBufferBuilder builder;
  // Strings and vectors have to be written before the table that refers to them, because
  // FlatBuffers does not allow nested building.
  const auto key = pub_key ? builder.CreateString(*pub_key) : flatbuffers::Offset<flatbuffers::String>();
  const auto addr = address ? builder.CreateString(*address) : flatbuffers::Offset<flatbuffers::String>();
  const auto home = home_relay ? builder.CreateString(*home_relay) : flatbuffers::Offset<flatbuffers::String>();
  const auto id = builder.CreateVector(std::vector<std::uint8_t>{1, 2, 3});
  builder.Finish(korvanemesh::topology::CreatePeerTopologyEvent(builder, key, node_type, addr, home, id));
  // Copies the bytes out, since the builder frees its buffer when the function returns.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(PeerTopologyEventDecode, ValidAndInvalidTables) {
  const std::string peer = new_identity();
  const std::string relay = new_identity();
  // The kind is passed beside the payload, not inside it, which is why encode takes no kind.
  auto event = PeerTopologyEvent::decode(RECONNECTED, encode(peer, RELAY_NODE, "host:1", relay));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->pub_key, peer);
  EXPECT_EQ(event->address, "host:1");
  EXPECT_EQ(event->home_relay, relay);
  EXPECT_EQ(event->kind, RECONNECTED);
  EXPECT_EQ(event->node_type, RELAY_NODE);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    PeerTopologyEventError error;
  };
  // The first two payloads fail as buffers; the others are well-formed tables refused for their
  // content. The bad home relay is paired with a good key, so the peer check cannot be what
  // refuses it.
  const std::vector<Case> cases = {
      {"too short", {1, 2, 3}, PeerTopologyEventError::InvalidBuffer},
      {"garbage", std::vector<std::uint8_t>(16, 0xff), PeerTopologyEventError::InvalidBuffer},
      {"no key", encode(std::nullopt, CLIENT_NODE), PeerTopologyEventError::InvalidPeer},
      {"empty key", encode("", CLIENT_NODE), PeerTopologyEventError::InvalidPeer},
      {"node type 2", encode(peer, 2), PeerTopologyEventError::InvalidPeer},
      {"key that is no key", encode("peer", CLIENT_NODE), PeerTopologyEventError::InvalidPeer},
      {"home relay that is no key", encode(peer, CLIENT_NODE, std::nullopt, "relay"),
       PeerTopologyEventError::InvalidHomeRelay},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerTopologyEvent::decode(JOINED, c.payload).error(), c.error) << c.name;
}

TEST(PeerTopologyEventDecode, AddressesOfNewRecords) {
  platform::ManualClock clock;
  struct Case {
    std::optional<std::string> address;
    std::string stored;
    std::uint16_t port;
    std::optional<std::string> hostname;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7:9000", "192.0.2.7", 9000, std::nullopt},
      {"relay.example.net:443", "relay.example.net", 443, "relay.example.net"},
      {"[2001:db8:0::1]:7", "2001:db8::1", 7, std::nullopt},
      {"relay.example.net:+80", "relay.example.net", 80, "relay.example.net"},
      {std::nullopt, "0.0.0.0", 0, std::nullopt},
      {"192.0.2.7:0", "0.0.0.0", 0, std::nullopt},
      {"192.0.2.7:", "0.0.0.0", 0, std::nullopt},
      {"192.0.2.7:+", "0.0.0.0", 0, std::nullopt},
      {"192.0.2.7:65536", "0.0.0.0", 0, std::nullopt},
      {"192.0.2.7", "0.0.0.0", 0, std::nullopt},
      {":443", "0.0.0.0", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const PeerTopologyEvent event{new_identity(), c.address, std::nullopt, JOINED, CLIENT_NODE};
    const Node node = attachment_record(event, clock);
    EXPECT_EQ(node.address, c.stored) << c.address.value_or("none");
    EXPECT_EQ(node.port, c.port) << c.address.value_or("none");
    EXPECT_EQ(node.hostname, c.hostname) << c.address.value_or("none");
  }
}

class TopologyEvents : public testing::PoolFixture {
 protected:
  // relay_ is the reporting relay in the default provenance and counts as connected from the
  // start.
  TopologyEvents() : relay_(new_identity()), peer_(new_identity()) { local_.connected.insert(relay_); }

  // Sends one notice through the code under test. Without an explicit provenance, both relay
  // fields name relay_ and the flag is false, a combination that is accepted. The event is built
  // directly, so decode's key checks do not run, which lets the flooding test use names such as
  // peer-0.
  PeerTopologyOutcome apply(std::uint8_t kind, const std::string& who, std::uint8_t node_type,
                            std::optional<std::string> address = std::nullopt,
                            std::optional<std::string> home = std::nullopt,
                            std::optional<ControlProvenance> provenance = std::nullopt) {
    const PeerTopologyEvent event{who, std::move(address), std::move(home), kind, node_type};
    return apply_peer_topology_event(*manager_, provenance.value_or(ControlProvenance{relay_, relay_, false}), event,
                                     local_);
  }
  // Returns the link by value so that no pointer into the graph outlives the callback. A node
  // without links gives a null list, which ends in the same empty result as a list without a
  // match.
  std::optional<routing::flow_net::Edge> edge(const std::string& from, const std::string& to) {
    return manager_->read_relay_graph([&](const FlowNetwork& graph) -> std::optional<routing::flow_net::Edge> {
      if (const auto* edges = graph.edges(from)) {
        for (const auto& e : *edges) {
          if (e.to == to) return e;
        }
      }
      return std::nullopt;
    });
  }
  std::optional<Node> node(const std::string& id) {
    return manager_->read_relay_graph([&](const FlowNetwork& graph) -> std::optional<Node> {
      const Node* found = graph.node(id);
      return found ? std::optional(*found) : std::nullopt;
    });
  }

  std::string relay_;
  std::string peer_;
  FakeLocal local_;
};

// Each case changes one thing in the accepted provenance: a second relay that differs from the
// connection's, the flag set, then no second relay at all. A rejected notice must leave neither a
// record nor a new generation.
TEST_F(TopologyEvents, OnlyTheConnectionsOwnRelayIsHeard) {
  const std::string other = new_identity();
  EXPECT_EQ(apply(JOINED, peer_, CLIENT_NODE, std::nullopt, std::nullopt, ControlProvenance{relay_, other, false}).kind,
            Kind::Rejected);
  EXPECT_EQ(apply(JOINED, peer_, CLIENT_NODE, std::nullopt, std::nullopt, ControlProvenance{relay_, relay_, true}).kind,
            Kind::Rejected);
  EXPECT_EQ(apply(LEFT, peer_, CLIENT_NODE, std::nullopt, std::nullopt, ControlProvenance{relay_, std::nullopt, false})
                .kind,
            Kind::Rejected);
  EXPECT_EQ(node(peer_), std::nullopt);
  EXPECT_EQ(manager_->current_topology_generation(), 0u);
}

TEST_F(TopologyEvents, ArrivalsAddRecordsAndLinks) {
  // The notice names no home relay, so the peer is attached to the relay that reported it, here
  // relay_.
  EXPECT_EQ(apply(JOINED, peer_, CLIENT_NODE, "192.0.2.5:4000"), (PeerTopologyOutcome{Kind::Attachment, true}));
  EXPECT_EQ(node(relay_)->address, "0.0.0.0");  // the unknown home relay gets a placeholder record
  EXPECT_EQ(node(relay_)->node_type, RELAY_NODE);
  EXPECT_EQ(edge(peer_, relay_), (routing::flow_net::Edge{relay_, routing::flow_net::EDGE_CAPACITY, 10}));
  EXPECT_EQ(edge(relay_, peer_), (routing::flow_net::Edge{peer_, routing::flow_net::EDGE_CAPACITY, 10}));
  // Two records and two links were written, yet the generation moves by one: it rises once for the
  // notice, not once for each write.
  EXPECT_EQ(manager_->current_topology_generation(), 1u);

  // The same notice again changes nothing; as a reconnection it still counts.
  EXPECT_EQ(apply(JOINED, peer_, CLIENT_NODE, "192.0.2.5:4000"), (PeerTopologyOutcome{Kind::Attachment, false}));
  EXPECT_EQ(manager_->current_topology_generation(), 1u);
  const CircuitId to_peer = insert({"owner", relay_});
  manager_->mark_verified_for(to_peer, peer_);
  // The records and links are already right, but a reconnection still reports a change and clears
  // the verified mark of the circuit that leads to this peer.
  EXPECT_EQ(apply(RECONNECTED, peer_, CLIENT_NODE, "192.0.2.5:4000"), (PeerTopologyOutcome{Kind::Attachment, true}));
  EXPECT_FALSE(manager_->circuit_snapshot(to_peer)->verified());

  // A link written by someone else with another latency is rewritten.
  manager_->write_relay_graph([&](FlowNetwork& graph) { graph.add_edge(peer_, relay_, 1'000'000, 1); });
  EXPECT_TRUE(apply(JOINED, peer_, CLIENT_NODE, "192.0.2.5:4000").changed);
  EXPECT_EQ(edge(peer_, relay_)->latency, 10u);

  // A notice without a usable address keeps the good one.
  EXPECT_FALSE(apply(JOINED, peer_, CLIENT_NODE, "nonsense").changed);
  EXPECT_EQ(node(peer_)->address, "192.0.2.5");
  EXPECT_EQ(node(peer_)->port, 4000);
}

TEST_F(TopologyEvents, OwnIdentitiesAndSelfAttachments) {
  local_.local.insert(peer_);
  // A local identity gets no record from a relay's notice, and its departure has an outcome kind
  // of its own.
  EXPECT_EQ(apply(JOINED, peer_, CLIENT_NODE), (PeerTopologyOutcome{Kind::Attachment, false}));
  EXPECT_EQ(apply(LEFT, peer_, CLIENT_NODE).kind, Kind::OwnIdentityDeparture);
  EXPECT_EQ(node(peer_), std::nullopt);
  // A relay naming itself as its home relay gets a record but no links.
  EXPECT_TRUE(apply(JOINED, relay_, RELAY_NODE, "192.0.2.1:443").changed);
  // A node without links has a null list here, not an empty one.
  const bool no_links = manager_->read_relay_graph([&](const FlowNetwork& graph) { return graph.edges(relay_) == nullptr; });
  EXPECT_TRUE(no_links);
}

TEST_F(TopologyEvents, OneRelayFloodingTheGraphLocksNobodyElseOut) {
  using routing::flow_net::MAX_NODES_PER_NOTIFIER;
  // Each notice names a fresh peer on a fresh home relay: two records and two links.
  const auto joined_elsewhere = [&](std::size_t i) {
    return apply(JOINED, "peer-" + std::to_string(i), CLIENT_NODE, "192.0.2.5:4000", "home-" + std::to_string(i));
  };
  // At two records a notice, this many notices use up the relay's whole allowance.
  for (std::size_t i = 0; i < MAX_NODES_PER_NOTIFIER / 2; ++i) ASSERT_TRUE(joined_elsewhere(i).changed) << i;
  const std::uint64_t generation = manager_->current_topology_generation();

  // Capture starts after the filling loop, so the single line expected below belongs to the
  // refused notice alone.
  CapturedLog log("relay_lib::circuit::topology=debug");
  // This index lies beyond those used in the loop, so both names are new. With neither record
  // admitted, the two links between them are refused as well, which makes 4.
  EXPECT_EQ(joined_elsewhere(MAX_NODES_PER_NOTIFIER),
            (PeerTopologyOutcome{.kind = Kind::Attachment, .changed = false, .refused = 4}));
  EXPECT_EQ(node("peer-" + std::to_string(MAX_NODES_PER_NOTIFIER)), std::nullopt);
  EXPECT_EQ(manager_->current_topology_generation(), generation);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("peer topology notice refused for lack of room in the relay graph"), std::string::npos);
  EXPECT_NE(lines[0].find("refused=4"), std::string::npos) << lines[0];
  // The graph's own counter stands at 2 here against 4 in the outcome, so the two figures are not
  // interchangeable.
  EXPECT_EQ(manager_->read_relay_graph([](const FlowNetwork& graph) { return graph.refused_count(); }), 2u);

  // Another relay's peer still joins, and a route to it can form.
  const std::string other = new_identity();
  // Room is counted per reporting relay: this one has used none of its own, so its records fit
  // although relay_ is at its limit.
  const ControlProvenance from_other{other, other, false};
  EXPECT_EQ(apply(JOINED, peer_, CLIENT_NODE, "192.0.2.5:4000", std::nullopt, from_other),
            (PeerTopologyOutcome{Kind::Attachment, true}));
  EXPECT_TRUE(edge(peer_, other));
  EXPECT_TRUE(edge(other, peer_));
  // So does a notice of the flooding relay about a peer the graph already knows.
  EXPECT_TRUE(apply(JOINED, peer_, CLIENT_NODE, "192.0.2.5:4000", "home-0").changed);
}

TEST_F(TopologyEvents, ClientDepartureRemovesOnlyTheLinksWithTheAnchor) {
  const std::string second = new_identity();
  apply(JOINED, peer_, CLIENT_NODE, "192.0.2.5:4000");
  apply(JOINED, peer_, CLIENT_NODE, "192.0.2.5:4000", second);
  const std::uint64_t generation = manager_->current_topology_generation();
  // Without a home relay in the notice the anchor is relay_, so the link to the second relay
  // survives and the peer keeps its record. The generation stays put, unlike after the relay
  // departure tested below.
  EXPECT_EQ(apply(LEFT, peer_, CLIENT_NODE), (PeerTopologyOutcome{Kind::Departure, false, false, false, 0}));
  EXPECT_EQ(edge(peer_, relay_), std::nullopt);
  EXPECT_TRUE(edge(peer_, second));
  EXPECT_EQ(manager_->current_topology_generation(), generation);
  // This takes the peer's last links, and its record goes with them.
  EXPECT_EQ(apply(LEFT, peer_, CLIENT_NODE, std::nullopt, second).removed, true);
  EXPECT_EQ(node(peer_), std::nullopt);
  // An identity the graph never knew is still reported removed.
  EXPECT_TRUE(apply(LEFT, new_identity(), CLIENT_NODE).removed);
}

TEST_F(TopologyEvents, RelayDepartures) {
  const std::string departed = new_identity();
  const std::string elsewhere = new_identity();
  // Being local is what later spares the owner's links with the departed relay while that relay is
  // still connected.
  local_.local.insert("owner");
  for (const std::string& relay : {relay_, elsewhere}) {
    manager_->write_relay_graph([&](FlowNetwork& graph) { graph.update_node(testing::relay_node(relay)); });
    apply(JOINED, departed, RELAY_NODE, "192.0.2.9:443", relay);
  }
  link("owner", departed);
  const CircuitId via_relay = insert({"owner", relay_, departed});
  const CircuitId via_elsewhere = insert({"owner", elsewhere, departed});

  // Unconfirmed: only the links with the anchor go, and only circuits entered through the
  // reporting relay are quarantined.
  const std::uint64_t generation = manager_->current_topology_generation();
  // The last number counts quarantined circuits. Both circuits pass through the departed relay,
  // but only via_relay enters through relay_, so it is 1.
  EXPECT_EQ(apply(LEFT, departed, RELAY_NODE), (PeerTopologyOutcome{Kind::Departure, false, false, false, 1}));
  EXPECT_EQ(edge(departed, relay_), std::nullopt);
  EXPECT_TRUE(edge(departed, elsewhere));
  EXPECT_EQ(manager_->current_topology_generation(), generation + 1);
  bool quarantined = false;
  manager_->inspect_health(via_relay, [&](const health::CircuitHealth& h) { quarantined = h.quarantined(); });
  EXPECT_TRUE(quarantined);
  EXPECT_FALSE(manager_->inspect_health(via_elsewhere, [](const health::CircuitHealth&) {}));

  // Confirmed by a lost connection: every link goes except, while still connected, those
  // with local identities; circuits through it are quarantined whatever their entry.
  local_.lost.insert(departed);
  local_.connected.insert(departed);
  // The kept link with the owner also keeps the record. The count is 2 because both circuits pass
  // through the relay; via_relay counts again although the first notice already quarantined it.
  EXPECT_EQ(apply(LEFT, departed, RELAY_NODE), (PeerTopologyOutcome{Kind::Departure, false, false, true, 2}));
  EXPECT_EQ(edge(departed, elsewhere), std::nullopt);
  EXPECT_TRUE(edge(departed, "owner"));
  // Once the connection is gone nothing spares the owner's links, so the relay is left without
  // links and its record is removed.
  local_.connected.erase(departed);
  EXPECT_EQ(apply(LEFT, departed, RELAY_NODE), (PeerTopologyOutcome{Kind::Departure, false, true, true, 2}));
  EXPECT_EQ(node(departed), std::nullopt);
  EXPECT_EQ(edge("owner", departed), std::nullopt);
}

}  // namespace
}  // namespace relay_lib::circuit::topology
