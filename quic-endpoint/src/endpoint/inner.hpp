#pragma once
// The shared state of one async endpoint, under one lock: the protocol endpoint, the
// socket, the channel of the connections' events and the table of their event channels.
// The endpoint's lock is never held while a connection's lock is taken; the two talk only
// through unbounded channels.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../connection/inner.hpp"
#include "veltra/endpoint.hpp"
#include "veltra_proto/endpoint/endpoint.hpp"

namespace veltra::endpoint {

using connection::ConnectionEventSender;
using connection::EndpointEventSender;
using veltra_proto::endpoint::ConnectionHandle;

inline constexpr std::string_view LOG_TARGET = "veltra::endpoint";

// At most this many connection events per driver poll.
inline constexpr std::size_t MAX_EVENTS_PER_POLL = 160;

struct HandleHash {
  std::size_t operator()(ConnectionHandle handle) const noexcept { return handle.index; }
};

// The event channel of every connection, and the sender each new connection gets a clone of.
class ConnectionSet {
 public:
  explicit ConnectionSet(EndpointEventSender sender) : sender_(std::move(sender)) {}

  Connecting insert(ConnectionHandle handle, std::unique_ptr<veltra_proto::Connection> connection,
                    std::shared_ptr<AsyncUdpSocket> socket, std::shared_ptr<Runtime> runtime);
  // False when the connection's driver is gone (nothing to do about it).
  bool send(ConnectionHandle handle, veltra_proto::connection::ConnectionEvent event);
  // The same, but the connection's driver is woken by wake_batch: a batch of received
  // datagrams wakes each connection once, not once per datagram.
  bool send_in_batch(ConnectionHandle handle, veltra_proto::connection::ConnectionEvent event);
  void wake_batch();
  void remove(ConnectionHandle handle) { senders_.erase(handle); }
  void clear() { senders_.clear(); }
  bool empty() const { return senders_.empty(); }
  // What every connection sends its events through.
  const EndpointEventSender& endpoint_events() const { return sender_; }

 private:
  std::unordered_map<ConnectionHandle, ConnectionEventSender, HandleHash> senders_;
  EndpointEventSender sender_;
  // Connections sent events in the current batch, not yet woken.
  std::vector<ConnectionHandle> batch_;
};

using EndpointEventItem = std::pair<ConnectionHandle, veltra_proto::connection::EndpointEvent>;
using EndpointEventReceiver = platform::runtime::mpsc::UnboundedReceiver<EndpointEventItem>;

class State {
 public:
  // `driver` is woken by every event a connection sends.
  State(std::unique_ptr<veltra_proto::Endpoint> endpoint, std::shared_ptr<AsyncUdpSocket> socket,
        std::shared_ptr<Runtime> runtime, bool ipv6, const platform::runtime::Notify& driver);
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Attempts nobody accepted are forgotten without an answer.
  ~State();

  std::unique_ptr<veltra_proto::Endpoint> inner;
  std::shared_ptr<AsyncUdpSocket> socket;
  // Cannot close: the connection set holds a sender.
  EndpointEventReceiver events;
  std::shared_ptr<Runtime> runtime;
  bool ipv6;
  bool driver_lost = false;
  std::deque<veltra_proto::endpoint::Incoming> incoming;
  ConnectionSet connections;

 private:
  State(std::unique_ptr<veltra_proto::Endpoint> endpoint, std::shared_ptr<AsyncUdpSocket> socket,
        std::shared_ptr<Runtime> runtime, bool ipv6, const platform::runtime::Notify& driver,
        std::pair<platform::runtime::mpsc::UnboundedSender<EndpointEventItem>, EndpointEventReceiver> channel);
};

class EndpointInner {
 public:
  EndpointInner(std::unique_ptr<veltra_proto::Endpoint> endpoint, std::shared_ptr<AsyncUdpSocket> socket,
                std::shared_ptr<Runtime> runtime, bool ipv6)
      : state(std::move(endpoint), std::move(socket), std::move(runtime), ipv6, driver) {}

  // Declared first: the state's channel wakes it.
  platform::runtime::Notify driver;
  std::mutex mutex;
  State state;
  platform::runtime::Notify incoming;  // attempts were queued, or the endpoint stopped
  platform::runtime::Notify idle;      // the last connection is gone
  std::atomic<std::size_t> handle_count{1};
};

}  // namespace veltra::endpoint
