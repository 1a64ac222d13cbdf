/*
 * Implements the endpoint's handles: creating an endpoint and its driver task, opening and
 * accepting connections, and passing events to them. Handles and driver share one State under the
 * mutex of EndpointInner. connect_with() and accept() both obtain a protocol connection from
 * state.inner and give it to ConnectionSet::insert(), which starts it and keeps the sender for its
 * events. Waiting calls sleep on notifications that the driver raises, and dropping the last
 * EndpointRef wakes the driver so that it can finish.
 */
#include "veltra/endpoint.hpp"

#include <algorithm>

#include "driver.hpp"
#include "inner.hpp"

namespace veltra {

namespace endpoint {

// Delegates so that one channel can be created first and its two halves moved into different
// members.
State::State(std::unique_ptr<veltra_proto::Endpoint> endpoint, std::shared_ptr<AsyncUdpSocket> socket,
             std::shared_ptr<Runtime> runtime, bool ipv6, const platform::runtime::Notify& driver)
    : State(std::move(endpoint), std::move(socket), std::move(runtime), ipv6, driver,
            platform::runtime::mpsc::unbounded_channel<EndpointEventItem>()) {}

// The receiving half goes to events, which the driver drains in serve_events(). The sending half
// is paired with the driver's Notify in connections, and insert() hands it to each new connection.
State::State(std::unique_ptr<veltra_proto::Endpoint> endpoint, std::shared_ptr<AsyncUdpSocket> socket,
             std::shared_ptr<Runtime> runtime, bool ipv6, const platform::runtime::Notify& driver,
             std::pair<platform::runtime::mpsc::UnboundedSender<EndpointEventItem>, EndpointEventReceiver> channel)
    : inner(std::move(endpoint)),
      socket(std::move(socket)),
      events(std::move(channel.second)),
      runtime(std::move(runtime)),
      ipv6(ipv6),
      connections(EndpointEventSender(std::move(channel.first), driver)) {}

State::~State() {
  // Attempts nobody accepted are given back to the protocol endpoint. This runs in the destructor
  // body, while inner still exists.
  for (auto& attempt : incoming) inner->ignore(std::move(attempt));
}

Connecting ConnectionSet::insert(ConnectionHandle handle, std::unique_ptr<veltra_proto::Connection> connection,
                                 std::shared_ptr<AsyncUdpSocket> socket, std::shared_ptr<Runtime> runtime) {
  auto [sender, receiver] = platform::runtime::mpsc::unbounded_channel<veltra_proto::connection::ConnectionEvent>();
  // Two directions meet here: sender_ carries the connection's events to the endpoint, and the new
  // receiver brings the endpoint's events to the connection.
  connection::StateArgs args{std::move(connection), handle, sender_, std::move(receiver), std::move(socket),
                             std::move(runtime)};
  connection::ConnectionRef ref = connection::start_connection(std::move(args));
  // A sender left under a reused handle belongs to a connection that is gone.
  senders_.erase(handle);
  // The connection must have been started first, because its sender needs the driver Notify held
  // in ref. emplace() would keep an existing entry, so without the erase events would go to the
  // old connection's channel.
  senders_.emplace(handle, ConnectionEventSender(std::move(sender), ref->state.driver));
  return Connecting(std::move(ref));
}

// Answers false when the handle has no sender, as after a drained connection was removed, or when
// the channel refuses the event.
bool ConnectionSet::send(ConnectionHandle handle, veltra_proto::connection::ConnectionEvent event) {
  const auto found = senders_.find(handle);
  return found != senders_.end() && found->second.send(std::move(event));
}

// Queues the event without waking the connection, so wake_batch() has to follow. The driver calls
// both under one hold of the lock: three datagrams for one connection in a receive call cause one
// wake, not three.
bool ConnectionSet::send_in_batch(ConnectionHandle handle, veltra_proto::connection::ConnectionEvent event) {
  const auto found = senders_.find(handle);
  if (found == senders_.end() || !found->second.send_without_wake(std::move(event))) return false;
  // Each handle is listed once, however many events it was sent.
  if (std::find(batch_.begin(), batch_.end(), handle) == batch_.end()) batch_.push_back(handle);
  return true;
}

void ConnectionSet::wake_batch() {
  for (const ConnectionHandle handle : batch_) {
    // The sender is looked up again rather than kept as a pointer in the batch; a handle without
    // one is skipped.
    const auto found = senders_.find(handle);
    if (found != senders_.end()) found->second.wake();
  }
  batch_.clear();
}

EndpointRef::EndpointRef(const EndpointRef& other) : inner_(other.inner_) {
  // Relaxed order is enough: other holds a count of its own, so the number cannot fall to zero
  // during the copy. other must still refer to an endpoint.
  inner_->handle_count.fetch_add(1, std::memory_order_relaxed);
}

EndpointRef::~EndpointRef() {
  if (!inner_) return;
  // A failed exchange reloads count, and the loop stops at zero instead of wrapping below it.
  // Afterwards count is the value before the decrement: 3 means two handles remain, 1 means this
  // was the last. The decrement precedes the wake, so the driver's acquire load can see zero when
  // it checks.
  std::size_t count = inner_->handle_count.load(std::memory_order_relaxed);
  while (count > 0 && !inner_->handle_count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  if (count > 1) return;
  // The driver may end now, once its connections have drained.
  std::lock_guard lock(inner_->mutex);
  inner_->driver.notify_one();
}

}  // namespace endpoint

namespace endpoint_handle_detail {

using endpoint::EndpointInner;
using platform::runtime::Notified;
using platform::runtime::Task;

// The IPv4-mapped IPv6 form of an address (::ffff:a.b.c.d), for a dual-stack socket.
SocketAddress v4_mapped(const SocketAddress& address) {
  // Bytes 0 to 9 stay zero, 10 and 11 are 0xff, and 12 to 15 take the four IPv4 octets; the port
  // is unchanged.
  const auto v4 = address.ip.v4_octets();
  veltra_proto::IpAddress::V6Octets v6{};
  v6[10] = 0xff;
  v6[11] = 0xff;
  std::copy(v4.begin(), v4.end(), v6.begin() + 12);
  return SocketAddress{veltra_proto::IpAddress::v6(v6), address.port};
}

Task<std::optional<Connecting>> accept(std::shared_ptr<EndpointInner> inner) {
  std::vector<std::uint8_t> response;
  for (;;) {
    std::optional<Notified> queued;
    {
      std::lock_guard lock(inner->mutex);
      endpoint::State& state = inner->state;
      // A failed attempt does not end the call: its response, if there is one, is sent and the
      // next attempt is tried. The buffer is reused, so it is cleared before each.
      while (!state.incoming.empty()) {
        auto attempt = std::move(state.incoming.front());
        state.incoming.pop_front();
        response.clear();
        auto accepted = state.inner->accept(std::move(attempt), state.runtime->now(), response);
        if (accepted) {
          auto& [handle, connection] = *accepted;
          co_return state.connections.insert(handle, std::move(connection), state.socket, state.runtime);
        }
        if (accepted.error().response) {
          (void)state.socket->try_send(udp::submission(*accepted.error().response, response));
        }
      }
      // With the queue empty and the driver gone, nothing would add another attempt and the wait
      // would not end.
      if (state.driver_lost) co_return std::nullopt;
      // Taken under the lock that the driver also holds while it queues attempts and notifies, so
      // none can slip in between the empty check and this line.
      queued.emplace(inner->incoming.notified());
    }
    // Awaited outside the block, because the driver needs the mutex to make progress. The queue is
    // checked again after the wake, since another accept() may have taken the attempt.
    co_await std::move(*queued);
  }
}

Task<void> wait_idle(std::shared_ptr<EndpointInner> inner) {
  std::optional<Notified> idle;
  {
    std::lock_guard lock(inner->mutex);
    // Idle is tested once. After the wake the set is not checked again, so a connection added
    // meanwhile does not prolong the wait.
    if (inner->state.connections.empty()) co_return;
    idle.emplace(inner->idle.notified());
  }
  co_await std::move(*idle);
}

}  // namespace endpoint_handle_detail

std::expected<Endpoint, std::error_code> Endpoint::create(std::shared_ptr<const veltra_proto::EndpointConfig> config,
                                                          std::shared_ptr<const veltra_proto::ServerConfig> server_config,
                                                          int socket_fd, std::shared_ptr<Runtime> runtime) {
  auto socket = runtime->wrap_udp_socket(socket_fd);
  if (!socket) return std::unexpected(socket.error());
  return create_with_abstract_socket(std::move(config), std::move(server_config), std::move(*socket),
                                     std::move(runtime));
}

std::expected<Endpoint, std::error_code> Endpoint::create_with_abstract_socket(
    std::shared_ptr<const veltra_proto::EndpointConfig> config,
    std::shared_ptr<const veltra_proto::ServerConfig> server_config, std::shared_ptr<AsyncUdpSocket> socket,
    std::shared_ptr<Runtime> runtime) {
  // Read before anything is started: a failure leaves no driver behind, and the address family
  // later decides whether IPv4 remotes need mapping.
  const auto local = socket->local_addr();
  if (!local) return std::unexpected(local.error());
  // MTU discovery runs where datagrams are never fragmented.
  const bool allow_mtud = !socket->may_fragment();
  // The config is moved away below, so its limit is read here. One receive slot holds a full set
  // of coalesced segments: a payload of 1,500 with 10 segments gives 15,000 bytes. A segment count
  // of zero is treated as one.
  const std::size_t payload = std::min<std::uint64_t>(config->max_udp_payload_size().into_inner(), 65'536);
  const std::size_t receive_buffer_size = payload * std::max<std::size_t>(socket->max_receive_segments(), 1);
  auto protocol = veltra_proto::Endpoint::create(std::move(config), std::move(server_config), allow_mtud);
  if (!protocol) return std::unexpected(veltra_proto::endpoint::make_error_code(protocol.error()));
  auto inner = std::make_shared<endpoint::EndpointInner>(std::move(*protocol), std::move(socket), runtime,
                                                         !local->ip.is_v4());
  // The driver task gets its own shared_ptr, so the shared state outlives the handles while
  // connections drain.
  runtime->spawn(endpoint::run_endpoint_driver(inner, receive_buffer_size));
  return Endpoint(endpoint::EndpointRef::adopt(std::move(inner)), std::move(runtime));
}

std::expected<Connecting, ConnectError> Endpoint::connect(const SocketAddress& remote,
                                                          std::string_view server_name) const {
  if (!default_client_config_) return std::unexpected(ConnectError{ConnectError::Kind::NoDefaultClientConfig, {}});
  return connect_with(*default_client_config_, remote, server_name);
}

std::expected<Connecting, ConnectError> Endpoint::connect_with(const veltra_proto::ClientConfig& config,
                                                               const SocketAddress& remote,
                                                               std::string_view server_name) const {
  // Held from the driver_lost check through insert(), so the driver cannot mark the endpoint
  // stopped and clear the connections in between.
  std::lock_guard lock(ref_->mutex);
  endpoint::State& state = ref_->state;
  if (state.driver_lost) return std::unexpected(ConnectError{ConnectError::Kind::EndpointStopping, {}});
  if (!remote.ip.is_v4() && !state.ipv6) {
    return std::unexpected(ConnectError::invalid_remote_address(veltra_proto::to_string(remote)));
  }
  // Only an IPv4 remote on an IPv6 socket is mapped. The opposite pairing was refused above, and
  // matching families pass unchanged.
  const SocketAddress address = state.ipv6 && remote.ip.is_v4() ? endpoint_handle_detail::v4_mapped(remote) : remote;
  auto created = state.inner->connect(state.runtime->now(), config, address, server_name);
  if (!created) return std::unexpected(std::move(created.error()));
  auto& [handle, connection] = *created;
  return state.connections.insert(handle, std::move(connection), state.socket, state.runtime);
}

std::expected<SocketAddress, std::error_code> Endpoint::local_addr() const {
  std::lock_guard lock(ref_->mutex);
  return ref_->state.socket->local_addr();
}

platform::runtime::Task<std::optional<Connecting>> Endpoint::accept() const {
  // The coroutine receives shared ownership of the state, so it does not rely on this Endpoint
  // object staying alive while it waits.
  return endpoint_handle_detail::accept(ref_.shared());
}

platform::runtime::Task<void> Endpoint::wait_idle() const { return endpoint_handle_detail::wait_idle(ref_.shared()); }

}  // namespace veltra
