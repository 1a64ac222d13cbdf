// The test relay's QUIC endpoint and its accept loop; the core behind the lock.

#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "quic_peer/sockets.hpp"
#include "quic_shell_state.hpp"
#include "test_relay/test_relay.hpp"
#include "veltra/runtime.hpp"
#include "veltra_proto/config/endpoint_config.hpp"
#include "veltra_proto/config/relay_transport.hpp"
#include "veltra_proto/config/server_config.hpp"
#include "veltra_proto/crypto/tls.hpp"

namespace test_relay {

namespace quic_shell_detail {

using platform::runtime::Task;

// Generous enough for the largest answer or message either way.
constexpr std::uint64_t STREAM_WINDOW = 8 * 1024 * 1024;
// 16 MiB is two full stream windows of 8 MiB, so one stream with unread data cannot use up the
// whole connection's credit. It also serves as the send window.
constexpr std::uint64_t CONNECTION_WINDOW = 16 * 1024 * 1024;

// Makes a new self-signed certificate on each call, then wraps the TLS settings in the QUIC ones.
// The conversion fails when TLS offers no initial cipher suite for QUIC.
std::expected<std::shared_ptr<const veltra_proto::ServerConfig>, std::string> server_config(
    const TestRelayOptions& options) {
  auto certificate = make_self_signed_certificate("relay");
  if (!certificate) return std::unexpected(certificate.error());
  auto tls = veltra_proto::crypto::TlsServerConfig::build(relay_tls_server_settings(*certificate, options.alpn));
  if (!tls) return std::unexpected(tls.error());
  auto quic = veltra_proto::crypto::QuicServerConfig::try_from(std::move(*tls));
  if (!quic) return std::unexpected(std::string("no TLS 1.3 initial cipher suite"));
  auto config = std::make_shared<veltra_proto::ServerConfig>(std::move(*quic));
  config->transport_config(relay_server_transport(options));
  return config;
}

// Declared ahead because the wait methods of TestRelay use it before its definition further down.
Task<bool> wait_until(std::shared_ptr<test_relay_detail::Shared> shared,
                      std::function<bool(const test_relay_detail::Shared&)> condition, platform::Duration limit);

// A socket bound at `address` with the relay's receive buffer: forced past the system's
// ceiling where the process may (root), else as large as the ceiling allows.
std::expected<int, std::error_code> bind_with_receive_buffer(const veltra_proto::SocketAddress& address) {
  auto fd = quic_peer::bind_udp(address);
  if (!fd) return fd;
  const int room = RELAY_RECEIVE_BUFFER_BYTES;
  // Neither call's failure is fatal: the socket is returned with whatever buffer the system
  // granted.
  if (::setsockopt(*fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  return fd;
}

}  // namespace quic_shell_detail

// A negative netns means the caller's current namespace. Otherwise the call blocks until the
// helper thread has finished.
std::expected<int, std::error_code> bind_relay_socket(int netns, const veltra_proto::SocketAddress& address) {
  using quic_shell_detail::bind_with_receive_buffer;
  if (netns < 0) return bind_with_receive_buffer(address);
  // A thread of its own makes the socket in `netns` (no runtime thread ever changes
  // namespace); a socket stays in the namespace it was made in.
  std::expected<int, std::error_code> bound = std::unexpected(std::error_code());
  // The lambda captures by reference, so the thread must be joined before this function returns.
  // The join also guarantees that bound is fully written before it is read.
  std::thread([&] {
    if (::setns(netns, CLONE_NEWNET) != 0) {
      // errno belongs to the thread that made the call, so it has to be read here and not after
      // the join.
      bound = std::unexpected(std::error_code(errno, std::system_category()));
      return;
    }
    bound = bind_with_receive_buffer(address);
  }).join();
  return bound;
}

namespace quic_shell_detail {

// Accepts connections until the relay stops or the endpoint yields no more. Each one is served in
// its own detached task, so a slow client does not hold up the next accept.
Task<void> accept_loop(std::shared_ptr<test_relay_detail::Shared> shared, veltra::Endpoint endpoint) {
  for (;;) {
    auto connecting = co_await platform::runtime::run_until_cancelled(shared->stopping, endpoint.accept());
    // The outer result is empty when stopping was cancelled, the inner one when accept had no
    // connection to give.
    if (!connecting || !*connecting) co_return;
    // The task gets its own shared_ptr to the state, so it can finish safely after the TestRelay
    // object is gone.
    platform::runtime::spawn(test_relay_detail::serve_connection(shared, std::move(**connecting))).detach();
  }
}

}  // namespace quic_shell_detail

std::shared_ptr<veltra_proto::TransportConfig> relay_server_transport(const TestRelayOptions& options) {
  using namespace quic_shell_detail;
  auto transport = std::make_shared<veltra_proto::TransportConfig>(
      veltra_proto::TransportConfig::default_with_adaptive_loss_recovery());
  // The relay network's controller, as its clients use: the library's default (Cubic) takes
  // every random loss for congestion, so a relay would forward at a few Mbit/s over a path
  // that loses 1 % of its packets while the clients on either side keep their rate.
  transport->max_concurrent_uni_streams(veltra_proto::VarInt::from_u32(options.uni_streams))
      .max_concurrent_bidi_streams(veltra_proto::VarInt::from_u32(options.bidi_streams))
      .stream_receive_window(veltra_proto::VarInt::constant(STREAM_WINDOW))
      .receive_window(veltra_proto::VarInt::constant(CONNECTION_WINDOW))
      .send_window(CONNECTION_WINDOW)
      .congestion_controller_factory(
          veltra_proto::relay_transport_config(veltra_proto::RelayTransportSettings{}).congestion_controller_factory());
  return transport;
}

// Must be called inside a runtime, which the endpoint and the accept task need. The accept loop
// starts last, once every step that can fail has succeeded.
std::expected<std::unique_ptr<TestRelay>, std::string> TestRelay::start(TestRelayOptions options) {
  auto server = quic_shell_detail::server_config(options);
  if (!server) return std::unexpected(server.error());
  veltra_proto::SocketAddress bind{veltra_proto::IpAddress::v4({127, 0, 0, 1}), options.port};
  if (options.ipv6) {
    veltra_proto::IpAddress::V6Octets loopback{};
    // Fifteen zero bytes followed by a 1 is the IPv6 loopback address, ::1.
    loopback[15] = 1;
    bind.ip = veltra_proto::IpAddress::v6(loopback);
  }
  // An explicit address replaces either loopback, whatever the ipv6 option says; the port is kept.
  if (options.bind_ip) bind.ip = *options.bind_ip;
  auto fd = bind_relay_socket(options.netns_fd, bind);
  if (!fd) return std::unexpected(fd.error().message());
  auto runtime = veltra::default_runtime();
  if (!runtime) return std::unexpected(std::string("the test relay starts inside a runtime"));
  auto endpoint = veltra::Endpoint::create(
      std::make_shared<const veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default()), *server, *fd,
      std::move(runtime));
  if (!endpoint) return std::unexpected(endpoint.error().message());
  // The address is read back from the endpoint because port 0 lets the system choose one. This has
  // to happen before the endpoint is moved into the accept loop.
  auto address = endpoint->local_addr();
  if (!address) return std::unexpected(address.error().message());
  auto shared = std::make_shared<test_relay_detail::Shared>(options.config ? std::move(*options.config)
                                                                           : random_relay_config());
  platform::runtime::spawn(quic_shell_detail::accept_loop(shared, std::move(*endpoint))).detach();
  return std::unique_ptr<TestRelay>(new TestRelay(std::move(shared), *address));
}

// Cancelling first ends the accept loop, then the connections known at that moment are closed
// under the lock. The shared state itself lives on until the last task holding it ends.
TestRelay::~TestRelay() {
  shared_->stopping.cancel();
  std::lock_guard lock(shared_->mutex);
  for (auto& [id, client] : shared_->connections) client.connection.close(veltra_proto::VarInt(), {});
}

const std::string& TestRelay::identity() const { return shared_->core.identity(); }

// The function runs with the mutex held, so it must not call back into methods of the same relay
// that take it, such as connections or perform.
void TestRelay::with_core(const std::function<void(RelayCore&)>& f) {
  std::lock_guard lock(shared_->mutex);
  f(shared_->core);
  // Wakes the pending waits so that they test their conditions against the changed core.
  shared_->changed.notify_waiters();
}

// The actions are carried out under the same lock as the call that produced them, so no other
// locked use of the core can come between a decision and its effects.
void TestRelay::perform(const std::function<Actions(RelayCore&)>& f) {
  std::lock_guard lock(shared_->mutex);
  test_relay_detail::carry_out(shared_, f(shared_->core));
  shared_->changed.notify_waiters();
}

// Works in two passes: each core learns of the link and returns its actions, then the actions are
// carried out. Only one relay's mutex is taken at a time here, so linking the same pair from both
// sides at once cannot deadlock on lock order.
void TestRelay::link(TestRelay& a, TestRelay& b) {
  const std::string a_address = veltra_proto::to_string(a.address_);
  const std::string b_address = veltra_proto::to_string(b.address_);
  // Both cores know the link before either tells the other anything.
  Actions from_a;
  Actions from_b;
  {
    std::lock_guard lock(a.shared_->mutex);
    // The peer's state is entered before the core is told, so the link can be looked up by
    // identity as soon as actions refer to it.
    a.shared_->links.insert_or_assign(b.identity(), b.shared_);
    from_a = a.shared_->core.link_relay(b.identity(), b_address);
  }
  {
    std::lock_guard lock(b.shared_->mutex);
    b.shared_->links.insert_or_assign(a.identity(), a.shared_);
    from_b = b.shared_->core.link_relay(a.identity(), a_address);
  }
  for (auto [relay, actions] : {std::pair{&a, &from_a}, std::pair{&b, &from_b}}) {
    std::lock_guard lock(relay->shared_->mutex);
    test_relay_detail::carry_out(relay->shared_, std::move(*actions));
    relay->shared_->changed.notify_waiters();
  }
}

// Gives true once the condition holds and false if the limit passes first. The condition is run
// under the relay's mutex, possibly many times, so it should be quick and free of side effects.
platform::runtime::Task<bool> TestRelay::wait_for(std::function<bool(const RelayCore&)> condition,
                                                  platform::Duration limit) const {
  return quic_shell_detail::wait_until(shared_, [condition = std::move(condition)](
                                                    const test_relay_detail::Shared& shared) {
    return condition(shared.core);
  }, limit);
}

// Waits for the exact number: with three connections open, a wait for 2 goes on until one of them
// leaves.
platform::runtime::Task<bool> TestRelay::wait_for_connections(std::size_t count, platform::Duration limit) const {
  return quic_shell_detail::wait_until(
      shared_, [count](const test_relay_detail::Shared& shared) { return shared.connections.size() == count; }, limit);
}

// A lower bound suffices here: with 5 streams acknowledged, a wait for 3 returns at once.
platform::runtime::Task<bool> TestRelay::wait_for_acknowledged_streams(std::uint64_t count,
                                                                      platform::Duration limit) const {
  return quic_shell_detail::wait_until(
      shared_, [count](const test_relay_detail::Shared& shared) { return shared.acknowledged_streams >= count; },
      limit);
}

namespace quic_shell_detail {

// The deadline is fixed once at the start, so repeated wake-ups that do not meet the condition
// cannot stretch the limit.
Task<bool> wait_until(std::shared_ptr<test_relay_detail::Shared> shared,
                      std::function<bool(const test_relay_detail::Shared&)> condition, platform::Duration limit) {
  const platform::Instant deadline = platform::runtime::now() + limit;
  for (;;) {
    platform::runtime::Notified next = shared->changed.notified();
    // The waiter is registered before the condition is tested. A change that comes between the
    // test and the await still wakes it; registered later, that notice would be lost and the wait
    // could run to its limit.
    next.enable();
    {
      // The lock is released before the co_await below. Held across the suspension, it would block
      // the very code that has to make the change.
      std::lock_guard lock(shared->mutex);
      if (condition(*shared)) co_return true;
    }
    auto woken = co_await platform::runtime::timeout_at(deadline, std::move(next));
    if (!woken) {
      // One last test at the deadline, so a condition that became true just as time ran out still
      // counts.
      std::lock_guard lock(shared->mutex);
      co_return condition(*shared);
    }
  }
}

}  // namespace quic_shell_detail

// A snapshot taken under the lock; a connection in the list may already be gone when the caller
// uses its id.
std::vector<ConnectionId> TestRelay::connections() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<ConnectionId> ids;
  for (const auto& [id, connection] : shared_->connections) ids.push_back(id);
  return ids;
}

}  // namespace test_relay
