/*
 * Feeds simulator input to one endpoint and its connections and hands their output back. An
 * arriving datagram is routed to an existing slot, answered by the endpoint itself, or turned into
 * a new slot; a due timer goes straight to its connection. After either kind of input, settle()
 * runs the application and carries events between connection and endpoint until none are left.
 * Answers the endpoint writes into scratch_ are copied to a queue that poll_transmit() empties
 * before it asks connections. Drained slots stay in the list for inspection but take no further
 * part.
 */
#include "quic_node.hpp"

#include <algorithm>
#include <stdexcept>

namespace veltra_proto::sim {

// Stream events are discarded by settle(), so asking for that kind finds nothing.
bool ConnectionSlot::saw(connection::Event::Kind kind) const {
  return std::any_of(events.begin(), events.end(), [kind](const auto& event) { return event.kind == kind; });
}

std::optional<ConnectionError> ConnectionSlot::lost() const {
  for (const auto& event : events) {
    if (event.kind == connection::Event::Kind::ConnectionLost) return event.error;
  }
  return std::nullopt;
}

QuicNode::QuicNode(std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server,
                   ChaCha12Rng::Seed seed)
    : endpoint_(std::move(config), std::move(server), true, seed) {}

// scratch_ is left out because its contents matter only within one handle_datagram() call. Keeping
// next_poll_ makes the copy continue the polling rotation at the same slot.
QuicNode::QuicNode(const QuicNode& other)
    : endpoint_(other.endpoint_),
      endpoint_datagrams_(other.endpoint_datagrams_),
      endpoint_transmits_(other.endpoint_transmits_),
      next_poll_(other.next_poll_) {
  for (const ConnectionSlot& slot : other.slots_) {
    ConnectionSlot& copy = slots_.emplace_back(ConnectionSlot{slot.handle, nullptr, slot.drained, slot.events});
    if (slot.connection) copy.connection = slot.connection->copy();
    // A null result from copy() for an existing connection means it cannot be duplicated; failing
    // here avoids a node that silently lacks one.
    if (slot.connection && !copy.connection) throw std::runtime_error("a connection of the node cannot be copied");
  }
}

// Only creates the connection; its first packet leaves at a later poll_transmit(). The returned
// reference survives further connects because appending to a deque does not move its elements.
// Throws if the endpoint refuses.
ConnectionSlot& QuicNode::connect(Instant now, const ClientConfig& config, const SocketAddress& remote,
                                  std::string_view server_name) {
  auto result = endpoint_.connect(now, config, remote, server_name);
  if (!result) throw std::runtime_error(to_string(result.error()));
  slots_.push_back(ConnectionSlot{result->first, std::move(result->second), false, {}});
  return slots_.back();
}

ConnectionSlot* QuicNode::find(endpoint::ConnectionHandle handle) {
  // Handles are reused after draining: the live connection with the handle is the one.
  for (auto& slot : slots_) {
    if (slot.handle == handle && !slot.drained) return &slot;
  }
  return nullptr;
}

// Gives the endpoint the Drained event a connection would normally report itself. The connection
// object is kept, so its state can still be read, but lookups, polls and timers now skip the slot.
void QuicNode::forget(ConnectionSlot& slot) {
  endpoint_.handle_event(slot.handle, connection::EndpointEvent{connection::endpoint_event::Drained{}});
  slot.drained = true;
}

// The application runs first so that the events its calls cause are collected in the same pass.
void QuicNode::settle(Instant now, ConnectionSlot& slot) {
  Connection& connection = *slot.connection;
  if (app && !slot.drained) app(now, slot);
  while (auto event = connection.poll_endpoint_events()) {
    const bool drained = event->is_drained();
    // The endpoint may answer with an event for the connection, and handling that can raise
    // further endpoint events, which this loop then picks up.
    if (auto back = endpoint_.handle_event(slot.handle, *event)) connection.handle_event(std::move(*back));
    if (drained) slot.drained = true;
  }
  while (auto event = connection.poll_driver_event()) {
    // Stream events are many in a long transfer; the application polls streams itself.
    if (event->kind != connection::Event::Kind::Stream) slot.events.push_back(std::move(*event));
  }
}

void QuicNode::handle_datagram(Instant now, const quic_sim::Datagram& datagram) {
  if (on_receive) on_receive(now, datagram);
  // Answers are read from the start of scratch_, so bytes of an earlier one must be gone.
  scratch_.clear();
  auto outcome = endpoint_.handle(now, datagram.source, datagram.destination.ip, datagram.ecn,
                                  BytesMut::copy_from(datagram.payload), scratch_);
  if (!outcome) return;
  if (auto* routed = std::get_if<endpoint::Routed>(&*outcome)) {
    // A handle without a live slot is ignored.
    if (ConnectionSlot* slot = find(routed->handle)) {
      slot->connection->handle_event(std::move(routed->event));
      settle(now, *slot);
    }
    return;
  }
  const std::size_t inciting = datagram.payload.size();
  if (auto* response = std::get_if<endpoint::Response>(&*outcome)) {
    queue_response(inciting, response->datagram);
    return;
  }
  auto& incoming = std::get<endpoint::NewConnection>(*outcome).incoming;
  // A rejected attempt is still answered, with the refusal the endpoint builds.
  if (accept_filter && !accept_filter(incoming)) {
    queue_response(inciting, endpoint_.refuse(std::move(incoming), scratch_));
    return;
  }
  auto accepted = endpoint_.accept(std::move(incoming), now, scratch_);
  if (!accepted) {
    // A failed accept leaves no slot, though it may carry an answer for the peer.
    if (const auto& response = accepted.error().response) queue_response(inciting, *response);
    return;
  }
  slots_.push_back(ConnectionSlot{accepted->first, std::move(accepted->second), false, {}});
  settle(now, slots_.back());
}

// Copies the bytes because scratch_ is reused for the next datagram. The two queues grow and
// shrink together, so equal positions belong to the same answer.
void QuicNode::queue_response(std::size_t inciting, const Transmit& transmit) {
  const platform::ByteView bytes = platform::ByteView(scratch_).first(transmit.size);
  if (on_response) on_response(inciting, transmit, bytes);
  endpoint_transmits_.push_back(transmit);
  endpoint_datagrams_.emplace_back(bytes.begin(), bytes.end());
}

std::optional<Transmit> QuicNode::poll_transmit(Instant now, std::size_t max_datagrams,
                                                std::vector<std::uint8_t>& buffer) {
  if (!endpoint_transmits_.empty()) {
    Transmit transmit = endpoint_transmits_.front();
    buffer = std::move(endpoint_datagrams_.front());
    endpoint_transmits_.pop_front();
    endpoint_datagrams_.pop_front();
    if (on_send) on_send(now, transmit, buffer);
    return transmit;
  }
  // Starts at next_poll_ so that one busy connection cannot starve the others. With three slots
  // and next_poll_ at 1, a send from slot 2 (i = 1) moves it to (1 + 1 + 1) % 3 = 0.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    ConnectionSlot& slot = slots_[(next_poll_ + i) % slots_.size()];
    if (slot.drained) continue;
    if (app) app(now, slot);
    auto transmit = slot.connection->poll_transmit(now, max_datagrams, buffer);
    // Settles even when nothing was sent, since polling alone can raise events.
    settle(now, slot);
    if (transmit) {
      next_poll_ = (next_poll_ + i + 1) % slots_.size();
      if (on_send) on_send(now, *transmit, platform::ByteView(buffer).first(transmit->size));
      return transmit;
    }
  }
  return std::nullopt;
}

// Empty when no live connection has a timer armed.
std::optional<Instant> QuicNode::poll_timeout() {
  std::optional<Instant> earliest;
  for (auto& slot : slots_) {
    if (slot.drained) continue;
    if (auto at = slot.connection->poll_timeout(); at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

void QuicNode::handle_timeout(Instant now) {
  for (auto& slot : slots_) {
    if (slot.drained) continue;
    const auto at = slot.connection->poll_timeout();
    // The node wakes for its earliest deadline, so others may still lie ahead: with deadlines at 5
    // ms and 8 ms, a call at 5 ms handles only the first.
    if (!at || *at > now) continue;
    slot.connection->handle_timeout(now);
    settle(now, slot);
  }
}

}  // namespace veltra_proto::sim
