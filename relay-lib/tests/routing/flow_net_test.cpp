#include "relay_lib/routing/flow_net.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace relay_lib::routing::flow_net {
namespace {

using dht::routing::CLIENT_NODE;
using dht::routing::RELAY_NODE;

Node relay(std::string id, std::string address = "192.0.2.1", std::uint16_t port = 443) {
  return Node::create(std::move(id), std::move(address), port, RELAY_NODE);
}

Node client(std::string id) { return Node::create(std::move(id), "192.0.2.9", 443, CLIENT_NODE); }

IdentitySet set_of(std::initializer_list<const char*> ids) {
  IdentitySet out;
  for (const char* id : ids) out.emplace(id);
  return out;
}

// Links both ways with the capacity every writer uses.
void link(FlowNetwork& graph, std::string_view a, std::string_view b, std::uint64_t latency = 10) {
  graph.add_edge(a, b, EDGE_CAPACITY, latency);
  graph.add_edge(b, a, EDGE_CAPACITY, latency);
}

std::optional<Path> search(const FlowNetwork& graph, std::string_view from, std::string_view to,
                           std::size_t max_hops = 3, const IdentitySet* allowed = nullptr,
                           const IdentitySet* excluded = nullptr, std::uint64_t min_capacity = 0) {
  return graph.calculate_path_with_first_hops(from, to, min_capacity, max_hops, allowed, excluded);
}

TEST(FlowNetworkUpdate, MergeKeepsGoodAddressesRelaysAndHostNames) {
  struct Case {
    const char* name;
    Node stored;
    Node update;
    std::string address;
    std::uint16_t port;
    std::uint8_t node_type;
    std::optional<std::string> hostname;
  };
  Node named = relay("n", "relay.example", 7000);
  named.hostname = "relay.example";
  const std::vector<Case> cases = {
      {"unspecified without port keeps the IP", relay("n", "192.0.2.5", 443), relay("n", "0.0.0.0", 0), "192.0.2.5",
       443, RELAY_NODE, std::nullopt},
      {"empty without port keeps the IP", relay("n", "192.0.2.5", 443), relay("n", "", 0), "192.0.2.5", 443,
       RELAY_NODE, std::nullopt},
      {"unspecified with a port replaces the IP", relay("n", "192.0.2.5", 443), relay("n", "0.0.0.0", 9), "0.0.0.0", 9,
       RELAY_NODE, std::nullopt},
      {"host name over an IP keeps the IP", relay("n", "192.0.2.5", 443), named, "192.0.2.5", 443, RELAY_NODE,
       "relay.example"},
      {"IPv6 literal replaces", relay("n", "192.0.2.5", 443), relay("n", "2001:db8::1", 9), "2001:db8::1", 9,
       RELAY_NODE, std::nullopt},
      {"client update keeps the relay type", relay("n", "192.0.2.5", 443), client("n"), "192.0.2.9", 443, RELAY_NODE,
       std::nullopt},
      {"host name stays when the update has none", named, relay("n", "192.0.2.7", 1), "192.0.2.7", 1, RELAY_NODE,
       "relay.example"},
      {"a name never counts as a good stored address", named, relay("n", "0.0.0.0", 0), "0.0.0.0", 0, RELAY_NODE,
       "relay.example"},
  };
  for (const Case& c : cases) {
    FlowNetwork graph;
    graph.update_node(c.stored);
    graph.update_node(c.update);
    const Node* node = graph.node("n");
    ASSERT_NE(node, nullptr) << c.name;
    EXPECT_EQ(node->address, c.address) << c.name;
    EXPECT_EQ(node->port, c.port) << c.name;
    EXPECT_EQ(node->node_type, c.node_type) << c.name;
    EXPECT_EQ(node->relay, c.node_type == RELAY_NODE) << c.name;
    EXPECT_EQ(node->hostname, c.hostname) << c.name;
  }
}

TEST(FlowNetworkUpdate, RoutabilityAndRelayQueries) {
  FlowNetwork graph;
  graph.update_node(relay("good"));
  graph.update_node(relay("unspecified", "0.0.0.0", 443));
  graph.update_node(relay("empty", "", 443));
  graph.update_node(relay("portless", "192.0.2.1", 0));
  graph.update_node(client("client"));
  EXPECT_TRUE(graph.is_routable("good"));
  for (const char* id : {"unspecified", "empty", "portless", "unknown"}) EXPECT_FALSE(graph.is_routable(id)) << id;
  EXPECT_TRUE(graph.is_relay("good"));
  EXPECT_FALSE(graph.is_relay("client"));
  EXPECT_FALSE(graph.is_relay("unknown"));
  EXPECT_EQ(graph.get_all_relays().size(), 4u);
}

TEST(FlowNetworkEdges, AddUpdatesInPlaceAndRemovalStripsIncomingLinks) {
  FlowNetwork graph;
  graph.add_edge("a", "b", 5, 1);
  graph.add_edge("a", "c", 5, 1);
  graph.add_edge("a", "b", 7, 3);
  ASSERT_EQ(graph.edges("a")->size(), 2u);
  EXPECT_EQ(graph.edges("a")->front(), (Edge{"b", 7, 3}));
  EXPECT_EQ(graph.edge_count(), 2u);

  // "b" has no record and no list: removing it still strips the links towards it.
  graph.add_edge("c", "b", 5, 1);
  graph.remove_node("b");
  EXPECT_EQ(*graph.edges("a"), (std::vector<Edge>{{"c", 5, 1}}));
  EXPECT_TRUE(graph.edges("c")->empty());
  graph.remove_edge("a", "c");
  graph.remove_edge("nobody", "c");
  EXPECT_TRUE(graph.edges("a")->empty());
  EXPECT_EQ(graph.edge_count(), 0u);
}

TEST(FlowNetworkEdges, DetachKeepsOnlyTheLinksThePredicateNames) {
  FlowNetwork graph;
  graph.update_node(relay("gone"));
  link(graph, "gone", "local");
  link(graph, "gone", "other");
  link(graph, "gone", "third");
  graph.detach_node_except("gone", [](std::string_view id) { return id == "local"; });
  EXPECT_EQ(*graph.edges("gone"), (std::vector<Edge>{{"local", EDGE_CAPACITY, 10}}));
  EXPECT_EQ(graph.edges("local")->size(), 1u);  // a kept source keeps its link
  EXPECT_TRUE(graph.edges("other")->empty());
  graph.detach_node_except("gone", [](std::string_view) { return false; });
  EXPECT_TRUE(graph.edges("gone")->empty());
  EXPECT_TRUE(graph.edges("local")->empty());
  EXPECT_NE(graph.node("gone"), nullptr);  // the record stays
  EXPECT_EQ(graph.edge_count(), 0u);
}

TEST(FlowNetworkEdges, TablesAreBounded) {
  FlowNetwork graph;
  for (std::size_t i = 0; i < MAX_NODES; ++i) ASSERT_TRUE(graph.update_node(client("n" + std::to_string(i))));
  EXPECT_FALSE(graph.update_node(client("one-too-many")));
  EXPECT_TRUE(graph.update_node(relay("n7")));  // known identities still merge
  EXPECT_EQ(graph.node_count(), MAX_NODES);

  FlowNetwork links;
  constexpr std::size_t PER_SOURCE = MAX_EDGES / MAX_NODES;
  for (std::size_t i = 0; i < MAX_NODES; ++i) {
    for (std::size_t j = 0; j < PER_SOURCE; ++j) {
      ASSERT_TRUE(links.add_edge("s" + std::to_string(i), "t" + std::to_string(j), 1, 1));
    }
  }
  EXPECT_EQ(links.edge_count(), MAX_EDGES);
  EXPECT_FALSE(links.add_edge("s0", "extra", 1, 1));
  EXPECT_FALSE(links.add_edge("new-source", "t0", 1, 1));
  EXPECT_TRUE(links.add_edge("s0", "t0", 2, 2));  // an existing link is still updated
  links.remove_edge("s0", "t1");
  EXPECT_TRUE(links.add_edge("s0", "extra", 1, 1));
}

TEST(FlowNetworkEdges, OneRelaysNoticesFillOnlyItsShare) {
  FlowNetwork graph;
  const LearnedFrom flooding{"flooding-relay"};
  for (std::size_t i = 0; i < MAX_NODES_PER_NOTIFIER; ++i) {
    ASSERT_TRUE(graph.update_node(client("n" + std::to_string(i)), flooding));
  }
  EXPECT_FALSE(graph.update_node(client("one-too-many"), flooding));
  EXPECT_TRUE(graph.update_node(relay("n7"), flooding));  // known identities still merge
  // Another relay's notices and the node's own knowledge still find room.
  EXPECT_TRUE(graph.update_node(client("fresh"), LearnedFrom{"other-relay"}));
  EXPECT_TRUE(graph.update_node(client("own")));
  EXPECT_EQ(graph.notice_usage("flooding-relay"), (std::pair<std::size_t, std::size_t>{MAX_NODES_PER_NOTIFIER, 0}));
  graph.remove_node("n0");
  EXPECT_TRUE(graph.update_node(client("one-too-many"), flooding));

  for (std::size_t i = 0; i < MAX_EDGES_PER_NOTIFIER; ++i) {
    ASSERT_TRUE(graph.add_edge("hub", "n" + std::to_string(i % 1'000) + "-" + std::to_string(i / 1'000), 1, 1, flooding));
  }
  EXPECT_FALSE(graph.add_edge("hub", "extra", 1, 1, flooding));
  EXPECT_TRUE(graph.add_edge("hub", "n0-0", 2, 2, flooding));  // an existing link is still updated
  EXPECT_TRUE(graph.add_edge("hub", "extra", 1, 1, LearnedFrom{"other-relay"}));
  // The flooding relay's links go with the hub; its share is free again.
  graph.remove_node("hub");
  EXPECT_EQ(graph.notice_usage("flooding-relay").second, 0u);
  EXPECT_EQ(graph.notice_usage("other-relay"), (std::pair<std::size_t, std::size_t>{1, 0}));
  EXPECT_TRUE(graph.add_edge("hub", "extra", 1, 1, flooding));
}

// The graph against a plain model of its lists through random changes: the lists, the
// link count and the shares always agree, whatever the indexes do.
TEST(FlowNetworkEdges, EveryChangeKeepsTheListsTheIndexAndTheSharesInStep) {
  std::map<std::string, std::vector<Edge>> model;
  std::map<std::pair<std::string, std::string>, std::string> learned;  // link -> relay
  FlowNetwork graph;
  std::mt19937 random(11);
  const auto name = [&](std::size_t n) { return "id" + std::to_string(random() % n); };
  const auto drop_from_model = [&](const std::string& source, auto&& drop) {
    std::erase_if(model[source], [&](const Edge& edge) {
      if (!drop(edge)) return false;
      learned.erase({source, edge.to});
      return true;
    });
  };
  for (int step = 0; step < 20'000; ++step) {
    const std::string a = name(24);
    const std::string b = name(24);
    switch (random() % 8) {
      case 0:
        graph.remove_edge(a, b);
        drop_from_model(a, [&](const Edge& edge) { return edge.to == b; });
        break;
      case 1:
        graph.remove_node(a);
        for (auto& [source, list] : model) drop_from_model(source, [&](const Edge& edge) { return edge.to == a; });
        for (const Edge& edge : model[a]) learned.erase({a, edge.to});
        model.erase(a);
        break;
      case 2: {
        const auto keep = [&](std::string_view id) { return id.back() % 3 == 0; };
        graph.detach_node_except(a, keep);
        drop_from_model(a, [&](const Edge& edge) { return !keep(edge.to); });
        for (auto& [source, list] : model) {
          if (source != a && !keep(source)) drop_from_model(source, [&](const Edge& edge) { return edge.to == a; });
        }
        break;
      }
      default: {
        const std::string relay_name = random() % 2 ? "" : "relay" + std::to_string(random() % 3);
        const std::uint64_t latency = random() % 5;
        ASSERT_TRUE(graph.add_edge(a, b, 1, latency, LearnedFrom{relay_name}));
        auto& list = model[a];
        auto found = std::find_if(list.begin(), list.end(), [&](const Edge& edge) { return edge.to == b; });
        if (found != list.end()) {
          found->latency = latency;
        } else {
          list.push_back({b, 1, latency});
          if (!relay_name.empty()) learned[{a, b}] = relay_name;
        }
      }
    }
    std::size_t links = 0;
    for (const auto& [source, list] : model) {
      links += list.size();
      const auto* stored = graph.edges(source);
      ASSERT_EQ(stored == nullptr ? std::vector<Edge>{} : *stored, list) << "step " << step << " source " << source;
    }
    ASSERT_EQ(graph.edge_count(), links) << "step " << step;
    for (const char* relay_name : {"relay0", "relay1", "relay2"}) {
      const auto count = static_cast<std::size_t>(
          std::count_if(learned.begin(), learned.end(), [&](const auto& entry) { return entry.second == relay_name; }));
      ASSERT_EQ(graph.notice_usage(relay_name).second, count) << "step " << step;
    }
  }
}

class FlowNetworkSearch : public ::testing::Test {
 protected:
  FlowNetworkSearch() {
    for (const char* id : {"r1", "r2", "r3", "t"}) graph_.update_node(relay(id));
    graph_.update_node(client("src"));
  }
  FlowNetwork graph_;
};

TEST_F(FlowNetworkSearch, TrivialAndClosedQueriesFindNothing) {
  link(graph_, "src", "t");
  EXPECT_EQ(search(graph_, "src", "src"), std::nullopt);
  EXPECT_EQ(search(graph_, "src", "t", 0), std::nullopt);
  const IdentitySet none;
  EXPECT_EQ(search(graph_, "src", "t", 3, &none), std::nullopt);  // an empty set admits no first hop
  EXPECT_EQ(search(graph_, "src", "t"), (Path{"src", "t"}));
}

TEST_F(FlowNetworkSearch, UnreachableTargets) {
  graph_.update_node(relay("bad-addr", "0.0.0.0", 443));
  graph_.update_node(relay("empty", "", 443));
  graph_.update_node(relay("no-port", "192.0.2.3", 0));
  for (const char* target : {"bad-addr", "empty", "no-port", "no-record"}) {
    link(graph_, "src", target);
    EXPECT_EQ(search(graph_, "src", target), std::nullopt) << target;
  }
}

TEST_F(FlowNetworkSearch, IntermediatesAreRoutableRelays) {
  graph_.update_node(client("client-hop"));
  graph_.update_node(relay("unroutable", "0.0.0.0", 0));
  link(graph_, "src", "client-hop");
  link(graph_, "client-hop", "t");
  link(graph_, "src", "unroutable");
  link(graph_, "unroutable", "t");
  EXPECT_EQ(search(graph_, "src", "t"), std::nullopt);
  // A client may still be the target itself.
  graph_.update_node(client("peer"));
  link(graph_, "src", "r1");
  link(graph_, "r1", "peer");
  EXPECT_EQ(search(graph_, "src", "peer"), (Path{"src", "r1", "peer"}));
}

TEST_F(FlowNetworkSearch, FirstHopAndExclusionRules) {
  link(graph_, "src", "r1");
  link(graph_, "r1", "r2");
  link(graph_, "r2", "t");
  link(graph_, "src", "r3", 100);
  link(graph_, "r3", "t", 100);
  const IdentitySet only_r3 = set_of({"r3"});
  EXPECT_EQ(search(graph_, "src", "t", 3, &only_r3), (Path{"src", "r3", "t"}));
  // An excluded identity may be the first hop, never a later hop, and the target is
  // never excluded.
  const IdentitySet r1_and_t = set_of({"r1", "t"});
  EXPECT_EQ(search(graph_, "src", "t", 3, nullptr, &r1_and_t), (Path{"src", "r1", "r2", "t"}));
  const IdentitySet r2 = set_of({"r2"});
  EXPECT_EQ(search(graph_, "src", "t", 3, nullptr, &r2), (Path{"src", "r3", "t"}));
}

TEST_F(FlowNetworkSearch, CapacityHopLimitAndOverflow) {
  graph_.add_edge("src", "r1", 500, 1);
  graph_.add_edge("r1", "t", 499, 1);
  graph_.add_edge("src", "t", 1000, 50);
  EXPECT_EQ(search(graph_, "src", "t", 3, nullptr, nullptr, 499), (Path{"src", "r1", "t"}));
  EXPECT_EQ(search(graph_, "src", "t", 3, nullptr, nullptr, 500), (Path{"src", "t"}));
  EXPECT_EQ(search(graph_, "src", "t", 1), (Path{"src", "t"}));

  FlowNetwork wide;
  wide.update_node(relay("a"));
  wide.update_node(relay("z"));
  wide.add_edge("s", "a", 1, std::numeric_limits<std::uint64_t>::max());
  wide.add_edge("a", "z", 1, 1);  // would wrap to 0: dropped
  EXPECT_EQ(search(wide, "s", "z"), std::nullopt);
  EXPECT_EQ(search(wide, "s", "a"), (Path{"s", "a"}));
}

TEST_F(FlowNetworkSearch, TieBreaks) {
  // Equal total latency: fewer links win.
  graph_.add_edge("src", "r1", EDGE_CAPACITY, 5);
  graph_.add_edge("r1", "t", EDGE_CAPACITY, 5);
  graph_.add_edge("src", "t", EDGE_CAPACITY, 10);
  EXPECT_EQ(search(graph_, "src", "t"), (Path{"src", "t"}));

  // Equal latency and links: the hop that leaves the queue first (greater text) wins,
  // whatever order the links were added in, at every depth.
  FlowNetwork graph;
  for (const char* id : {"a", "b", "c", "d", "t"}) graph.update_node(relay(id));
  for (const char* first : {"a", "b"}) {
    graph.add_edge("s", first, EDGE_CAPACITY, 1);
    for (const char* second : {"c", "d"}) graph.add_edge(first, second, EDGE_CAPACITY, 1);
  }
  graph.add_edge("c", "t", EDGE_CAPACITY, 1);
  graph.add_edge("d", "t", EDGE_CAPACITY, 1);
  EXPECT_EQ(search(graph, "s", "t"), (Path{"s", "b", "d", "t"}));
  // A cheaper branch beats the text order.
  graph.add_edge("s", "a", EDGE_CAPACITY, 0);
  EXPECT_EQ(search(graph, "s", "t"), (Path{"s", "a", "d", "t"}));
}

}  // namespace
}  // namespace relay_lib::routing::flow_net
