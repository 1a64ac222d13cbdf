#pragma once
// A simulator node that drives a protocol endpoint and its connections the way the
// asynchronous drivers do: every datagram goes through Endpoint::handle, routed datagrams
// and timeouts go to their connection, and after each input the connection is polled for
// transmits, endpoint events and application events. The application is a hook that runs
// on each connection after every input and before every poll.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic_sim/node.hpp"
#include "veltra_proto/endpoint/endpoint.hpp"

namespace veltra_proto::sim {

using platform::Instant;

struct ConnectionSlot {
  endpoint::ConnectionHandle handle;
  std::unique_ptr<Connection> connection;
  bool drained = false;
  // Application events in the order they were polled.
  std::vector<connection::Event> events;

  bool saw(connection::Event::Kind kind) const;
  // The error of the ConnectionLost event, if one came.
  std::optional<ConnectionError> lost() const;
};

class QuicNode final : public quic_sim::Node {
 public:
  QuicNode(std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server,
           ChaCha12Rng::Seed seed);
  // A node in other's state: a copy of its endpoint and of every connection (their TLS
  // sessions must be copyable, see Connection::copy), and what it has queued; the hooks
  // are not copied.
  QuicNode(const QuicNode& other);
  QuicNode& operator=(const QuicNode&) = delete;

  ConnectionSlot& connect(Instant now, const ClientConfig& config, const SocketAddress& remote,
                          std::string_view server_name);

  void handle_datagram(Instant now, const quic_sim::Datagram& datagram) override;
  std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams,
                                        std::vector<std::uint8_t>& buffer) override;
  std::optional<Instant> poll_timeout() override;
  void handle_timeout(Instant now) override;

  // Loses a connection's state without telling the peer, as a restart would.
  void forget(ConnectionSlot& slot);

  Endpoint& endpoint() { return endpoint_; }
  // Every connection this node has had, drained ones included, in creation order.
  std::deque<ConnectionSlot>& connections() { return slots_; }
  ConnectionSlot& only() { return slots_.at(0); }

  // The application: runs on a connection after each input and before each poll.
  std::function<void(Instant, ConnectionSlot&)> app;
  // Sees every datagram this node sends, endpoint answers included.
  std::function<void(Instant, const Transmit&, platform::ByteView)> on_send;
  // Sees every datagram that arrives, before the endpoint handles it.
  std::function<void(Instant, const quic_sim::Datagram&)> on_receive;
  // Sees every datagram the endpoint builds itself, with the size of the datagram it answers.
  std::function<void(std::size_t, const Transmit&, platform::ByteView)> on_response;
  // Decides about incoming attempts; accepts them all when unset.
  std::function<bool(const endpoint::Incoming&)> accept_filter;

 private:
  ConnectionSlot* find(endpoint::ConnectionHandle handle);
  // Endpoint events, application events and the application after an input.
  void settle(Instant now, ConnectionSlot& slot);
  // Queues a datagram the endpoint wrote into scratch_.
  void queue_response(std::size_t inciting, const Transmit& transmit);

  Endpoint endpoint_;
  std::deque<ConnectionSlot> slots_;
  std::deque<std::vector<std::uint8_t>> endpoint_datagrams_;
  std::deque<Transmit> endpoint_transmits_;
  std::vector<std::uint8_t> scratch_;
  std::size_t next_poll_ = 0;
};

}  // namespace veltra_proto::sim
