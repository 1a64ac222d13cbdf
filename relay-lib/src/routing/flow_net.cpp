#include "relay_lib/routing/flow_net.hpp"

#include <algorithm>
#include <limits>
#include <queue>

namespace relay_lib::routing::flow_net {
namespace flow_net_detail {

bool usable_address(std::string_view address) {
  return !address.empty() && address != dht::routing::UNSPECIFIED_ADDRESS;
}

bool routable(const Node& node) { return usable_address(node.address) && node.port != 0; }

// A stored address worth keeping: a real IP literal.
bool good_stored_address(const Node& node) {
  return usable_address(node.address) && dht::routing::is_ip_literal(node.address);
}

// An update that carries no address worth taking over a good one.
bool unusable_update_address(const Node& node) {
  if (!usable_address(node.address)) return node.port == 0;
  return !dht::routing::is_ip_literal(node.address);
}

// The position of the link to target in a list that holds it.
template <class List>
auto link_to(List& list, std::string_view target) {
  return std::find_if(list.begin(), list.end(), [&](const Edge& edge) { return edge.to == target; });
}

// One search over (identity, depth) states. Identities get small indices as they are met,
// and what the search asks of each (record, routable, relay, links) is looked up once.
class PathSearch {
 public:
  PathSearch(const FlowNetwork& graph, std::size_t depth_limit) : graph_(graph), depth_limit_(depth_limit) {}

  std::optional<Path> run(std::string_view source, std::string_view target, std::uint64_t min_capacity,
                          const IdentitySet* allowed, const IdentitySet* excluded) {
    const std::uint32_t source_index = index_of(source);
    const std::uint32_t target_index = index_of(target);
    slot(source_index, 0) = {0, 0, 0, true};
    queue_.push({0, 0, source_index});
    while (!queue_.empty()) {
      const State state = queue_.top();
      queue_.pop();
      const Slot& here = slot(state.index, state.depth);
      if (here.cost != state.cost) continue;  // stale: a cheaper way here was found since
      if (state.index == target_index) return build_path(target_index, state.depth);
      if (state.depth >= depth_limit_) continue;
      const std::vector<Edge>* edges = graph_.edges(identities_[state.index].name);
      if (edges == nullptr) continue;
      for (const Edge& edge : *edges) {
        if (state.depth == 0 && allowed != nullptr && !allowed->contains(edge.to)) continue;
        const bool to_target = edge.to == target;
        if (state.depth >= 1 && excluded != nullptr && !to_target && excluded->contains(edge.to)) continue;
        const std::uint32_t to = index_of(edge.to);
        const Identity& next = identities_[to];
        if (!next.routable) continue;
        if (!to_target && !next.relay) continue;
        if (edge.capacity < min_capacity) continue;
        if (edge.latency > std::numeric_limits<std::uint64_t>::max() - state.cost) continue;
        const std::uint64_t cost = state.cost + edge.latency;
        const std::uint32_t depth = state.depth + 1;
        Slot& there = slot(to, depth);
        if (there.set && cost >= there.cost) continue;  // the first path at a cost keeps its place
        there = {cost, state.index, state.depth, true};
        queue_.push({cost, depth, to});
      }
    }
    return std::nullopt;
  }

 private:
  struct Identity {
    std::string_view name;
    bool routable = false;
    bool relay = false;
  };
  struct Slot {
    std::uint64_t cost = 0;
    std::uint32_t prev_index = 0;
    std::uint32_t prev_depth = 0;
    bool set = false;
  };
  struct State {
    std::uint64_t cost;
    std::uint32_t depth;
    std::uint32_t index;
  };
  // The queue yields the greatest state: lower cost, then lower depth, then the greater
  // identity text (byte order).
  struct Lower {
    const std::vector<Identity>* identities;
    bool operator()(const State& a, const State& b) const {
      if (a.cost != b.cost) return a.cost > b.cost;
      if (a.depth != b.depth) return a.depth > b.depth;
      return (*identities)[a.index].name < (*identities)[b.index].name;
    }
  };

  std::uint32_t index_of(std::string_view name) {
    auto [it, inserted] = index_.try_emplace(name, static_cast<std::uint32_t>(identities_.size()));
    if (inserted) {
      Identity identity{name};
      if (const Node* node = graph_.node(name)) {
        identity.routable = routable(*node);
        identity.relay = node->node_type == dht::routing::RELAY_NODE;
      }
      identities_.push_back(identity);
      slots_.resize(identities_.size() * (depth_limit_ + 1));
    }
    return it->second;
  }

  Slot& slot(std::uint32_t index, std::size_t depth) { return slots_[index * (depth_limit_ + 1) + depth]; }

  Path build_path(std::uint32_t target, std::uint32_t depth) {
    Path path;
    path.reserve(depth + 1);
    std::uint32_t index = target;
    for (;;) {
      path.emplace_back(identities_[index].name);
      if (depth == 0) break;
      const Slot& here = slot(index, depth);
      index = here.prev_index;
      depth = here.prev_depth;
    }
    std::reverse(path.begin(), path.end());
    return path;
  }

  const FlowNetwork& graph_;
  std::size_t depth_limit_;
  std::unordered_map<std::string_view, std::uint32_t, platform::SeededHash, std::equal_to<>> index_;
  std::vector<Identity> identities_;
  std::vector<Slot> slots_;
  std::priority_queue<State, std::vector<State>, Lower> queue_{Lower{&identities_}};
};

}  // namespace flow_net_detail

std::optional<FlowNetwork::ShareRef> FlowNetwork::share_with_room(LearnedFrom from, std::size_t NoticeShare::*kind,
                                                                   std::size_t limit) {
  if (from.relay.empty()) return ShareRef{nullptr};
  auto share = shares_.find(from.relay);
  if (share == shares_.end()) share = shares_.emplace(std::string(from.relay), NoticeShare{}).first;
  if (share->second.*kind >= limit) return std::nullopt;
  return &*share;
}

void FlowNetwork::release_share(ShareRef share, std::size_t NoticeShare::*kind) {
  if (share == nullptr) return;
  --(share->second.*kind);
  if (share->second.nodes == 0 && share->second.edges == 0) shares_.erase(share->first);
}

void FlowNetwork::forget_link(std::string_view source, std::string_view target) {
  auto incoming = incoming_.find(target);
  if (incoming == incoming_.end()) return;
  auto link = incoming->second.find(source);
  if (link == incoming->second.end()) return;
  const ShareRef share = link->second;
  incoming->second.erase(link);
  if (incoming->second.empty()) incoming_.erase(incoming);
  --edge_count_;
  release_share(share, &NoticeShare::edges);
}

bool FlowNetwork::has_link(std::string_view source, std::string_view target) const {
  auto incoming = incoming_.find(target);
  return incoming != incoming_.end() && incoming->second.contains(source);
}

void FlowNetwork::drop_link(EdgeTable::iterator list, std::string_view target) {
  if (list == edges_.end() || !has_link(list->first, target)) return;
  auto edge = flow_net_detail::link_to(list->second, target);
  // Forget first: `target` may view the edge's own text.
  forget_link(list->first, target);
  list->second.erase(edge);
}

bool FlowNetwork::update_node(const Node& node, LearnedFrom from) {
  auto found = nodes_.find(node.id);
  if (found == nodes_.end()) {
    const auto share = nodes_.size() < MAX_NODES ? share_with_room(from, &NoticeShare::nodes, MAX_NODES_PER_NOTIFIER)
                                                 : std::nullopt;
    if (!share) {
      ++refused_;
      return false;
    }
    nodes_.emplace(node.id, NodeEntry{node, *share});
    if (*share != nullptr) ++(*share)->second.nodes;
    return true;
  }
  Node& stored = found->second.node;
  Node merged = node;
  if (!node.hostname) merged.hostname = stored.hostname;
  if (node.node_type == dht::routing::CLIENT_NODE && stored.node_type == dht::routing::RELAY_NODE) {
    merged.node_type = stored.node_type;
    merged.relay = stored.relay;
  }
  if (flow_net_detail::unusable_update_address(node) && flow_net_detail::good_stored_address(stored)) {
    merged.address = stored.address;
    merged.port = stored.port;
  }
  stored = std::move(merged);
  return true;
}

bool FlowNetwork::add_edge(std::string_view source, std::string_view target, std::uint64_t capacity,
                           std::uint64_t latency, LearnedFrom from) {
  auto list = edges_.find(source);
  // The index answers whether the link exists, so a new link never scans a long list.
  if (list != edges_.end() && has_link(list->first, target)) {
    auto edge = flow_net_detail::link_to(list->second, target);
    edge->capacity = capacity;
    edge->latency = latency;
    return true;
  }
  const bool room = edge_count_ < MAX_EDGES && (list != edges_.end() || edges_.size() < MAX_NODES);
  const auto share = room ? share_with_room(from, &NoticeShare::edges, MAX_EDGES_PER_NOTIFIER) : std::nullopt;
  if (!share) {
    ++refused_;
    return false;
  }
  if (list == edges_.end()) list = edges_.emplace(std::string(source), std::vector<Edge>{}).first;
  list->second.push_back({std::string(target), capacity, latency});
  incoming_[std::string(target)].emplace(std::string_view(list->first), *share);
  ++edge_count_;
  if (*share != nullptr) ++(*share)->second.edges;
  return true;
}

void FlowNetwork::remove_edge(std::string_view source, std::string_view target) {
  drop_link(edges_.find(source), target);
}

void FlowNetwork::remove_node(std::string_view id) {
  const std::string node(id);  // `id` may view a key erased below
  if (auto found = nodes_.find(node); found != nodes_.end()) {
    const ShareRef share = found->second.share;
    nodes_.erase(found);
    release_share(share, &NoticeShare::nodes);
  }
  if (auto own = edges_.find(node); own != edges_.end()) {
    for (const Edge& edge : own->second) forget_link(node, edge.to);
    edges_.erase(own);
  }
  if (auto incoming = incoming_.find(node); incoming != incoming_.end()) {
    std::vector<std::string_view> sources;
    for (const auto& [source, share] : incoming->second) sources.push_back(source);
    for (std::string_view source : sources) drop_link(edges_.find(source), node);
  }
}

std::pair<std::size_t, std::size_t> FlowNetwork::notice_usage(std::string_view relay) const {
  auto share = shares_.find(relay);
  if (share == shares_.end()) return {0, 0};
  return {share->second.nodes, share->second.edges};
}

bool FlowNetwork::is_routable(std::string_view id) const {
  const Node* found = node(id);
  return found != nullptr && flow_net_detail::routable(*found);
}

bool FlowNetwork::is_relay(std::string_view id) const {
  const Node* found = node(id);
  return found != nullptr && found->node_type == dht::routing::RELAY_NODE;
}

std::vector<Node> FlowNetwork::get_all_relays() const {
  std::vector<Node> relays;
  for (const auto& [id, entry] : nodes_) {
    if (entry.node.node_type == dht::routing::RELAY_NODE) relays.push_back(entry.node);
  }
  return relays;
}

const Node* FlowNetwork::node(std::string_view id) const {
  auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second.node;
}

const std::vector<Edge>* FlowNetwork::edges(std::string_view source) const {
  auto found = edges_.find(source);
  return found == edges_.end() ? nullptr : &found->second;
}

const Edge* FlowNetwork::edge(std::string_view source, std::string_view target) const {
  if (!has_link(source, target)) return nullptr;
  return &*flow_net_detail::link_to(edges_.find(source)->second, target);
}

std::optional<Path> FlowNetwork::calculate_path_with_first_hops(std::string_view source, std::string_view target,
                                                                std::uint64_t min_capacity, std::size_t max_hops,
                                                                const IdentitySet* allowed_first_hops,
                                                                const IdentitySet* excluded) const {
  if (max_hops == 0 || source == target) return std::nullopt;
  // Every hop between the ends is a relay with a record, so a path with more links than
  // records plus one repeats a relay; the search never needs to go deeper.
  const std::size_t depth_limit = std::min(max_hops, nodes_.size() + 1);
  return flow_net_detail::PathSearch(*this, depth_limit)
      .run(source, target, min_capacity, allowed_first_hops, excluded);
}

}  // namespace relay_lib::routing::flow_net
