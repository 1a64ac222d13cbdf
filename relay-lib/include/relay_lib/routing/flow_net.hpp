#pragma once
// The relay graph: the identities this node knows (relays and end identities), where each
// can be reached, and the directed links between them with a capacity and an additive
// latency cost. Circuit planning asks it for least-cost paths; target selection reads the
// relays a target is attached to. No I/O, no timers, no internal locking: the circuit
// manager keeps it behind a reader-writer lock.
//
// Both tables are filled from relays' announcements, so both are bounded: a new identity
// or a new link beyond the bound is refused (the operation answers false). What one
// relay's notices add may fill only a share of each bound, so a relay that floods the
// graph cannot lock out the identities the other relays announce.
//
// Every link is also indexed by its target, so dropping an identity visits only the lists
// that link to it instead of every list of the graph.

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
// The records and links that the notices of one relay may add.
inline constexpr std::size_t MAX_NODES_PER_NOTIFIER = MAX_NODES / 4;
inline constexpr std::size_t MAX_EDGES_PER_NOTIFIER = MAX_EDGES / 4;

struct Edge {
  std::string to;
  std::uint64_t capacity = 0;
  std::uint64_t latency = 0;

  bool operator==(const Edge&) const = default;
};

using IdentitySet = std::unordered_set<std::string, platform::SeededHash, std::equal_to<>>;
using Path = std::vector<std::string>;

// Where a new record or link comes from: the node's own knowledge (no relay), or the
// topology notices of the named relay, which count against that relay's share.
struct LearnedFrom {
  std::string_view relay;
};

class FlowNetwork {
 public:
  FlowNetwork() = default;
  // The indexes point into the tables: a graph moves but is never copied.
  FlowNetwork(const FlowNetwork&) = delete;
  FlowNetwork& operator=(const FlowNetwork&) = delete;
  FlowNetwork(FlowNetwork&&) = default;
  FlowNetwork& operator=(FlowNetwork&&) = default;

  // Inserts the node, or merges it into the stored record: a relay is never demoted by a
  // client update, and an unusable address never replaces a good IP literal. False only
  // when a new identity would exceed MAX_NODES or the notifying relay's share.
  bool update_node(const Node& node, LearnedFrom from = {});
  // Updates the first link from source to target in place, or appends one. False only when
  // a new link would exceed the bounds or the notifying relay's share.
  bool add_edge(std::string_view source, std::string_view target, std::uint64_t capacity, std::uint64_t latency,
                LearnedFrom from = {});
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
  // The link from source to target; null when there is none.
  const Edge* edge(std::string_view source, std::string_view target) const;
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edge_count_; }
  // The records and links that the relay's notices added and that are still in the graph.
  std::pair<std::size_t, std::size_t> notice_usage(std::string_view relay) const;
  // New records and links refused for lack of room since the graph was made.
  std::uint64_t refused_count() const { return refused_; }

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
  struct NoticeShare {
    std::size_t nodes = 0;
    std::size_t edges = 0;
  };
  using Shares = std::unordered_map<std::string, NoticeShare, platform::SeededHash, std::equal_to<>>;
  // The share a record or link counts against; null for the node's own knowledge.
  using ShareRef = Shares::value_type*;
  struct NodeEntry {
    Node node;
    ShareRef share = nullptr;
  };
  using NodeTable = std::unordered_map<std::string, NodeEntry, platform::SeededHash, std::equal_to<>>;
  using EdgeTable = std::unordered_map<std::string, std::vector<Edge>, platform::SeededHash, std::equal_to<>>;
  // The sources that link to one identity (views of keys of edges_, whose entries outlive
  // their links), each with the share its link counts against.
  using Incoming = std::unordered_map<std::string_view, ShareRef, platform::SeededHash, std::equal_to<>>;
  using IncomingTable = std::unordered_map<std::string, Incoming, platform::SeededHash, std::equal_to<>>;

  // The relay's share, made on first use; null for the node's own knowledge. Nothing when
  // the share is used up by `kind`.
  std::optional<ShareRef> share_with_room(LearnedFrom from, std::size_t NoticeShare::*kind, std::size_t limit);
  void release_share(ShareRef share, std::size_t NoticeShare::*kind);
  bool has_link(std::string_view source, std::string_view target) const;
  // Drops the link source -> target from the index, the count and its share; the list
  // entry is the caller's to erase.
  void forget_link(std::string_view source, std::string_view target);
  // Erases the link to target from the list and forgets it.
  void drop_link(EdgeTable::iterator list, std::string_view target);

  NodeTable nodes_;
  EdgeTable edges_;
  IncomingTable incoming_;
  Shares shares_;
  std::size_t edge_count_ = 0;
  std::uint64_t refused_ = 0;
};

template <class Keep>
void FlowNetwork::detach_node_except(std::string_view id, Keep&& keep) {
  const std::string node(id);  // `id` may view a key that a drop erases
  if (auto own = edges_.find(node); own != edges_.end()) {
    std::erase_if(own->second, [&](const Edge& edge) {
      if (keep(std::string_view(edge.to))) return false;
      forget_link(node, edge.to);
      return true;
    });
  }
  auto incoming = incoming_.find(node);
  if (incoming == incoming_.end()) return;
  std::vector<std::string_view> sources;
  for (const auto& [source, share] : incoming->second) {
    if (source != node && !keep(source)) sources.push_back(source);
  }
  for (std::string_view source : sources) drop_link(edges_.find(source), node);
}

}  // namespace relay_lib::routing::flow_net
