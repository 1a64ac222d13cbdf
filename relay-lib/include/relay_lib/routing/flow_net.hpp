#pragma once
// The relay graph: the identities this node knows (relays and end identities), where each
// can be reached, and the directed links between them with a capacity and an additive
// latency cost. Circuit planning asks it for least-cost paths; target selection reads the
// relays a target is attached to. No I/O, no timers, no internal locking: the circuit
// manager keeps it behind a reader-writer lock.
//
// Both tables are filled from relays' announcements, so both are bounded: a new identity
// or a new link beyond the bound is refused (the operation answers false).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/seeded_hash.hpp"
#include "relay_lib/dht/routing.hpp"

namespace relay_lib::routing::flow_net {

using dht::routing::Node;

inline constexpr std::size_t MAX_NODES = 65'536;         // node records, and sources with links
inline constexpr std::size_t MAX_EDGES = 262'144;        // links in all
inline constexpr std::uint64_t EDGE_CAPACITY = 1'000'000;  // what every writer gives a link

struct Edge {
  std::string to;
  std::uint64_t capacity = 0;
  std::uint64_t latency = 0;

  bool operator==(const Edge&) const = default;
};

using IdentitySet = std::unordered_set<std::string, platform::SeededHash, std::equal_to<>>;
using Path = std::vector<std::string>;

class FlowNetwork {
 public:
  FlowNetwork() = default;

  // Inserts the node, or merges it into the stored record: a relay is never demoted by a
  // client update, and an unusable address never replaces a good IP literal. False only
  // when a new identity would exceed MAX_NODES.
  bool update_node(const Node& node);
  // Updates the first link from source to target in place, or appends one. False only when
  // a new link would exceed the bounds.
  bool add_edge(std::string_view source, std::string_view target, std::uint64_t capacity, std::uint64_t latency);
  void remove_edge(std::string_view source, std::string_view target);
  // Drops the record, the identity's own links and every link towards it.
  void remove_node(std::string_view id);
  // Keeps only the identity's links towards identities that satisfy keep, and drops the
  // links towards it from every source that does not. The record stays.
  template <class Keep>
  void detach_node_except(std::string_view id, Keep&& keep);

  bool is_routable(std::string_view id) const;
  bool is_relay(std::string_view id) const;
  std::vector<Node> get_all_relays() const;

  const Node* node(std::string_view id) const;
  // The outgoing links of an identity, in insertion order; null when it has no list.
  const std::vector<Edge>* edges(std::string_view source) const;
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edge_count_; }

  // Least total latency path from source to target over at most max_hops links, whose
  // first link goes to an allowed first hop (when a set is given), whose later hops avoid
  // the excluded identities (the target excepted), whose hops are routable relays (the
  // target may be of any type) and whose links carry at least min_capacity. Among paths
  // of equal cost the one with fewer links wins.
  std::optional<Path> calculate_path_with_first_hops(std::string_view source, std::string_view target,
                                                     std::uint64_t min_capacity, std::size_t max_hops,
                                                     const IdentitySet* allowed_first_hops,
                                                     const IdentitySet* excluded) const;

 private:
  using NodeTable = std::unordered_map<std::string, Node, platform::SeededHash, std::equal_to<>>;
  using EdgeTable = std::unordered_map<std::string, std::vector<Edge>, platform::SeededHash, std::equal_to<>>;

  // Drops the edges of the list that match, keeping the count.
  template <class Drop>
  void drop_edges(std::vector<Edge>& list, Drop&& drop);

  NodeTable nodes_;
  EdgeTable edges_;
  std::size_t edge_count_ = 0;
};

template <class Drop>
void FlowNetwork::drop_edges(std::vector<Edge>& list, Drop&& drop) {
  const std::size_t before = list.size();
  std::erase_if(list, drop);
  edge_count_ -= before - list.size();
}

template <class Keep>
void FlowNetwork::detach_node_except(std::string_view id, Keep&& keep) {
  if (auto own = edges_.find(id); own != edges_.end()) {
    drop_edges(own->second, [&](const Edge& edge) { return !keep(std::string_view(edge.to)); });
  }
  for (auto& [source, list] : edges_) {
    if (source == id || keep(std::string_view(source))) continue;
    drop_edges(list, [&](const Edge& edge) { return edge.to == id; });
  }
}

}  // namespace relay_lib::routing::flow_net
