/*
 * Moves datagrams between nodes by alternating two phases: polling the touched nodes for
 * transmits, then stepping to the earliest arrival or timeout. A transmit is cut into segments,
 * each is offered to its link, and those that pass go into a heap of arrivals. A step takes the
 * due ones out, hands them to their nodes and marks these dirty, which is what gets them polled in
 * the next round. Events reach the trace in the order they are handled, so the iteration order
 * over nodes and arrivals is part of a run's result.
 */
#include "quic_sim/simulator.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quic_sim {

// Per-node bookkeeping. The node is borrowed, while its outgoing links are owned through pointers,
// so a Link reference stays valid when either vector grows, though not when add_link replaces that
// link.
struct Simulator::NodeSlot {
  Node* node;
  SocketAddress address;
  NodeOptions options;
  bool dirty = true;  // to be polled for transmits
  std::vector<std::pair<NodeId, std::unique_ptr<Link>>> links;  // outgoing, by far end
};

struct Simulator::Arrival {
  Instant at;
  // Breaks ties between equal instants, since a heap by itself does not keep insertion order.
  std::uint64_t sequence;
  NodeId from;
  NodeId to;
  Datagram datagram;

  // For a min-heap with std::push_heap: the "largest" element is the earliest.
  friend bool operator<(const Arrival& a, const Arrival& b) {
    return a.at != b.at ? a.at > b.at : a.sequence > b.sequence;
  }
};

namespace simulator_detail {

// More transmits than this from one node in one poll means it never stops sending.
constexpr std::uint64_t MAX_TRANSMITS_PER_POLL = 1'000'000;

TraceKind trace_kind(Fate fate) {
  switch (fate) {
    case Fate::Delivered:
      return TraceKind::Delivered;
    case Fate::Lost:
      return TraceKind::Lost;
    case Fate::DroppedMtu:
      return TraceKind::DroppedMtu;
    case Fate::DroppedQueue:
      return TraceKind::DroppedQueue;
    case Fate::DroppedDown:
      return TraceKind::DroppedDown;
  }
  return TraceKind::Lost;
}

}  // namespace simulator_detail

Simulator::Simulator(std::uint64_t seed, Instant start) : seed_(seed), now_(start) {}

// Arrivals and links name nodes by index, which is why `nodes` must match the other simulator's
// nodes in number and order.
Simulator::Simulator(const Simulator& other, const std::vector<Node*>& nodes)
    : seed_(other.seed_),
      now_(other.now_),
      arrivals_(other.arrivals_),
      sequence_(other.sequence_),
      links_made_(other.links_made_),
      steps_at_instant_(other.steps_at_instant_),
      stalled_(other.stalled_),
      trace_(other.trace_) {
  if (nodes.size() != other.nodes_.size()) {
    std::fprintf(stderr, "quic_sim: a copy needs %zu nodes, got %zu\n", other.nodes_.size(), nodes.size());
    std::abort();
  }
  nodes_.reserve(other.nodes_.size());
  for (std::size_t i = 0; i < other.nodes_.size(); ++i) {
    const NodeSlot& slot = other.nodes_[i];
    // The dirty flag is carried over so that a wake() not yet acted on still takes effect in the
    // copy.
    NodeSlot& copy = nodes_.emplace_back(NodeSlot{nodes[i], slot.address, slot.options, slot.dirty, {}});
    // Each link is cloned, not shared, so draws and queue changes in one network leave the other
    // alone.
    for (const auto& [to, link] : slot.links) copy.links.emplace_back(to, std::make_unique<Link>(*link));
  }
}

// Defined here because NodeSlot and Arrival are incomplete types in the header.
Simulator::~Simulator() = default;

NodeId Simulator::add_node(Node& node, SocketAddress address, NodeOptions options) {
  assert(options.max_datagrams >= 1);
  nodes_.push_back(NodeSlot{&node, std::move(address), options, true, {}});
  return nodes_.size() - 1;
}

void Simulator::set_address(NodeId node, SocketAddress address) { nodes_.at(node).address = std::move(address); }

const SocketAddress& Simulator::address(NodeId node) const { return nodes_.at(node).address; }

void Simulator::add_link(NodeId from, NodeId to, LinkConfig config) {
  // at() throws for an unknown id at either end, before a link number is used up.
  auto& links = nodes_.at(from).links;
  (void)nodes_.at(to);
  // links_made_ also counts replacements, so a replacing link gets its own random stream. Seeds
  // follow the order of the add_link calls, and reordering them changes a run.
  auto link = std::make_unique<Link>(config, derive_seed(seed_, links_made_++));
  const auto it = std::find_if(links.begin(), links.end(), [&](const auto& entry) { return entry.first == to; });
  if (it != links.end()) {
    it->second = std::move(link);
  } else {
    links.emplace_back(to, std::move(link));
  }
}

void Simulator::connect(NodeId a, NodeId b, LinkConfig config) {
  add_link(a, b, config);
  add_link(b, a, config);
}

Link* Simulator::find_link(NodeId from, NodeId to) {
  for (auto& [far_end, link] : nodes_.at(from).links) {
    if (far_end == to) return link.get();
  }
  return nullptr;
}

Link& Simulator::link(NodeId from, NodeId to) {
  Link* found = find_link(from, to);
  if (found == nullptr) {
    std::fprintf(stderr, "quic_sim: no link from node %zu to node %zu\n", from, to);
    std::abort();
  }
  return *found;
}

void Simulator::wake(NodeId node) { nodes_.at(node).dirty = true; }

std::size_t Simulator::in_flight() const { return arrivals_.size(); }

bool Simulator::run_until(Instant deadline) { return run(nullptr, deadline) != RunEnd::Stalled; }

bool Simulator::run_until(const std::function<bool()>& done, Instant deadline) {
  return run(&done, deadline) == RunEnd::Done;
}

Simulator::RunEnd Simulator::run(const std::function<bool()>* done, Instant deadline) {
  for (;;) {
    // Polling comes before the condition and the clock, so nodes just added or woken send at the
    // current instant.
    for (NodeId id = 0; id < nodes_.size(); ++id) poll_transmits(id);
    // Tested before the stall, so a condition that already holds counts as success. Since stalled_
    // is never reset, any later run ends at this point too.
    if (done && (*done)()) return RunEnd::Done;
    if (stalled_) return RunEnd::Stalled;
    const auto next = next_instant();
    if (!next || *next > deadline) {
      // The max keeps the clock from going back when the deadline has already passed.
      now_ = std::max(now_, deadline);
      return RunEnd::Deadline;
    }
    step(*next);
  }
}

// The result may lie before now_ when a node reports an overdue timer; step() then leaves the
// clock where it is.
std::optional<Instant> Simulator::next_instant() {
  std::optional<Instant> next;
  if (!arrivals_.empty()) next = arrivals_.front().at;
  for (NodeSlot& slot : nodes_) {
    const auto timeout = slot.node->poll_timeout();
    if (timeout && (!next || *timeout < *next)) next = timeout;
  }
  return next;
}

void Simulator::step(Instant at) {
  if (at <= now_) {
    // With a timer due at 1 ms that is never cleared, the first step moves the clock and zeroes
    // the count, and the next 100,000 steps reach the limit.
    if (++steps_at_instant_ >= STALL_STEPS) stalled_ = true;
  } else {
    now_ = at;
    steps_at_instant_ = 0;
  }
  while (!arrivals_.empty() && arrivals_.front().at <= now_) {
    // pop_heap puts the earliest arrival at the back, where it can be moved out. Replies to it are
    // collected in the next polling round, not in this loop.
    std::pop_heap(arrivals_.begin(), arrivals_.end());
    Arrival arrival = std::move(arrivals_.back());
    arrivals_.pop_back();
    NodeSlot& slot = nodes_[arrival.to];
    const Datagram& datagram = arrival.datagram;
    // Compared with the address held now, not the one at sending. A mismatch is traced without a
    // receiving node and is not counted as delivered.
    if (!(slot.address == datagram.destination)) {  // the node moved while this was in flight
      record({now_, TraceKind::Unroutable, arrival.from, NO_NODE, datagram.payload.size(), datagram.ecn});
      continue;
    }
    link(arrival.from, arrival.to).count_arrival(datagram.payload.size());
    record({now_, TraceKind::Delivered, arrival.from, arrival.to, datagram.payload.size(), datagram.ecn});
    slot.node->handle_datagram(now_, datagram);
    slot.dirty = true;
  }
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    NodeSlot& slot = nodes_[id];
    // Asked again after the arrivals, because a datagram just handled may have moved or cancelled
    // the timer. A node gets one timeout per step; if it is still due, the next step fires it
    // again.
    const auto timeout = slot.node->poll_timeout();
    if (!timeout || *timeout > now_) continue;
    record({now_, TraceKind::Timeout, id, id, 0, std::nullopt});
    slot.node->handle_timeout(now_);
    slot.dirty = true;
  }
}

void Simulator::poll_transmits(NodeId id) {
  NodeSlot& slot = nodes_[id];
  if (!slot.dirty) return;
  // Cleared before polling, so a wake() made while the node is being polled is kept for the next
  // round.
  slot.dirty = false;
  for (std::uint64_t polls = 0;; ++polls) {
    if (polls == simulator_detail::MAX_TRANSMITS_PER_POLL) {
      stalled_ = true;
      return;
    }
    // One buffer serves all nodes. The payload view below points into it and is good only until
    // the next poll, so send_datagram copies the bytes it schedules.
    buffer_.clear();
    const auto transmit = slot.node->poll_transmit(now_, slot.options.max_datagrams, buffer_);
    if (!transmit) return;
    assert(transmit->size <= buffer_.size());
    // The min keeps the view within the buffer when assert is compiled out.
    const ByteView payload(buffer_.data(), std::min(transmit->size, buffer_.size()));
    const std::size_t segment = transmit->segment_size.value_or(payload.size());
    // A zero segment would never advance the loop below, and an empty payload would never enter
    // it, so either goes out as one datagram. Otherwise 3000 bytes with a segment size of 1200
    // leave as 1200, 1200 and 600.
    if (segment == 0 || payload.empty()) {
      send_datagram(id, *transmit, payload);
      continue;
    }
    for (std::size_t offset = 0; offset < payload.size(); offset += segment) {
      send_datagram(id, *transmit, payload.subspan(offset, std::min(segment, payload.size() - offset)));
    }
  }
}

// The destination is resolved at sending, and the first node holding that address wins. Sent is
// recorded before the fate is known, and it is the only event that carries the payload into the
// digest.
void Simulator::send_datagram(NodeId from, const Transmit& transmit, ByteView payload) {
  const auto target = std::find_if(nodes_.begin(), nodes_.end(),
                                   [&](const NodeSlot& slot) { return slot.address == transmit.destination; });
  const NodeId to = target == nodes_.end() ? NO_NODE : static_cast<NodeId>(target - nodes_.begin());
  Link* path = to == NO_NODE ? nullptr : find_link(from, to);
  record({now_, TraceKind::Sent, from, to, payload.size(), transmit.ecn}, payload);
  if (path == nullptr) {
    record({now_, TraceKind::Unroutable, from, to, payload.size(), transmit.ecn});
    return;
  }
  const Passage passage = path->offer(now_, payload.size(), transmit.ecn);
  if (passage.fate != Fate::Delivered) {
    record({now_, simulator_detail::trace_kind(passage.fate), from, to, payload.size(), transmit.ecn});
    return;
  }
  // The source address is fixed here, so a later set_address does not alter datagrams in flight.
  // The ECN value is the link's, which may have become CE.
  Datagram datagram{nodes_[from].address, transmit.destination, passage.ecn,
                    std::vector<std::uint8_t>(payload.begin(), payload.end())};
  // Both copies arrive at the same instant and differ only in sequence number. The extra one is
  // pushed first because the second push moves the datagram away.
  if (passage.duplicated) {
    arrivals_.push_back(Arrival{passage.arrival, sequence_++, from, to, datagram});
    std::push_heap(arrivals_.begin(), arrivals_.end());
  }
  arrivals_.push_back(Arrival{passage.arrival, sequence_++, from, to, std::move(datagram)});
  std::push_heap(arrivals_.begin(), arrivals_.end());
}

void Simulator::record(const TraceEvent& event, ByteView payload) {
  trace_.record(event, payload);
  if (on_event) on_event(event);
}

}  // namespace quic_sim
