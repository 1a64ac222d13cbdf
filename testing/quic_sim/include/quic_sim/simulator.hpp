#pragma once
// A deterministic discrete-event network. Nodes (see node.hpp) exchange datagrams over
// one-way links (see link.hpp) on a virtual clock that jumps from one event to the next, so
// hours of protocol run in milliseconds and a seed reproduces a run exactly.
//
//   quic_sim::Simulator sim(seed);
//   auto client = sim.add_node(client_node, client_address);
//   auto server = sim.add_node(server_node, server_address);
//   sim.connect(client, server, {.delay = 30ms, .rate = quic_sim::mbit_per_second(4),
//                                .queue_limit = 60'000});
//   ASSERT_TRUE(sim.run_until([&] { return done(); }, sim.now() + 30s));
//
// One step handles everything due at the earliest pending instant: arrivals first (in the
// order they were scheduled), then node timeouts (in node order); then every node that got
// a datagram, a timeout or a wake() is polled for transmits until it has none.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quic_sim/link.hpp"
#include "quic_sim/node.hpp"
#include "quic_sim/trace.hpp"

namespace quic_sim {

using NodeId = std::size_t;

struct NodeOptions {
  std::size_t max_datagrams = 10;  // per poll_transmit, as the connection driver asks
};

class Simulator {
 public:
  // A run that makes this many steps without the clock moving has stalled: some node keeps
  // asking for a timeout or a poll that changes nothing.
  static constexpr std::uint64_t STALL_STEPS = 100'000;

  explicit Simulator(std::uint64_t seed, Instant start = Instant(std::chrono::seconds(1000)));
  // A simulator in other's state (clock, datagrams in flight, links with their queues and
  // random state, trace) that drives `nodes` in place of other's nodes, in the same order:
  // copies of them, for a copy of the whole network. on_event is not copied.
  Simulator(const Simulator& other, const std::vector<Node*>& nodes);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The node must outlive the simulator. It is polled for transmits at the first step.
  NodeId add_node(Node& node, SocketAddress address, NodeOptions options = {});
  // Moves a node to another address (a rebinding NAT); its links stay.
  void set_address(NodeId node, SocketAddress address);
  const SocketAddress& address(NodeId node) const;

  // One direction; a second call for the same pair replaces the link.
  void add_link(NodeId from, NodeId to, LinkConfig config);
  // Both directions with the same configuration.
  void connect(NodeId a, NodeId b, LinkConfig config);
  // The link must exist.
  Link& link(NodeId from, NodeId to);

  // The node has something new to send (the application wrote to it): poll it next step.
  void wake(NodeId node);

  Instant now() const { return now_; }
  std::uint64_t seed() const { return seed_; }

  // Handles every event up to and including `deadline`, then sets the clock to it. False
  // when the run stalled (see STALL_STEPS) before.
  [[nodiscard]] bool run_until(Instant deadline);
  [[nodiscard]] bool run_for(Duration duration) { return run_until(now_ + duration); }
  // Steps until `done` holds (checked before the first step and after each) or the next
  // event lies beyond `deadline`. True when `done` held.
  [[nodiscard]] bool run_until(const std::function<bool()>& done, Instant deadline);
  bool stalled() const { return stalled_; }
  // Datagrams on their way over some link.
  std::size_t in_flight() const;

  Trace& trace() { return trace_; }
  // Called for every trace event, after it was recorded.
  std::function<void(const TraceEvent&)> on_event;

 private:
  struct NodeSlot;
  struct Arrival;
  enum class RunEnd : std::uint8_t { Done, Deadline, Stalled };

  // The loop behind both run_until forms; `done` may be null.
  RunEnd run(const std::function<bool()>* done, Instant deadline);
  // The earliest pending instant: an arrival or a node timeout.
  std::optional<Instant> next_instant();
  // Handles everything due at `at` (>= now) and polls the nodes that were touched.
  void step(Instant at);
  Link* find_link(NodeId from, NodeId to);
  void poll_transmits(NodeId node);
  void send_datagram(NodeId from, const Transmit& transmit, ByteView payload);
  void record(const TraceEvent& event, ByteView payload = {});

  std::uint64_t seed_;
  Instant now_;
  std::vector<NodeSlot> nodes_;
  std::vector<Arrival> arrivals_;  // a min-heap by (time, sequence)
  std::uint64_t sequence_ = 0;
  std::uint64_t links_made_ = 0;
  std::uint64_t steps_at_instant_ = 0;
  bool stalled_ = false;
  std::vector<std::uint8_t> buffer_;
  Trace trace_;
};

}  // namespace quic_sim
