/*
 * Sets up a loopback QUIC pair for a test and records what the server end receives. start_sink
 * builds both endpoints, spawns the accept loop and completes the client's handshake, and
 * run_with_sink wraps that around a test body. On the server side serve spawns serve_connection
 * per connection, which spawns read_stream per stream. These detached tasks and the test share one
 * SinkLog, where a stream is stored first, then counted, then announced. wait_for_streams relies
 * on that order, so a test waits for a count and then takes a snapshot.
 */
#pragma once
// A relay stand-in for the senders' tests: our own QUIC server on 127.0.0.1 that reads
// every unidirectional stream whole and keeps what arrived, and a client connection to it.
// Knobs: the protocol offered, the uni stream limit, refusing streams (STOP_SENDING), and
// faults on the client's outgoing datagrams.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/co_assert.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "quic_impair/faulty_socket.hpp"
#include "quic_peer/certificate.hpp"
#include "quic_peer/configs.hpp"
#include "quic_peer/sockets.hpp"
#include "relay_lib/transport/quic/session_protocols.hpp"
#include "veltra/endpoint.hpp"
#include "veltra/runtime.hpp"

namespace relay_lib::transport::send_testing {

// 1,049,088 is 1 MiB plus 512 bytes. read_stream passes it to read_to_end as the bound, and a
// failed read is not logged.
inline constexpr std::size_t STREAM_LIMIT_BYTES = 1'049'088;

struct SinkOptions {
  std::string alpn{quic::SESSION_BATCH_V1};
  // Goes through VarInt::from_u64(...).value(), so it must fit a QUIC varint, at most 2^62 - 1.
  std::uint64_t uni_streams = 1024;
  bool refuse_streams = false;  // drop every stream unread: the client sees STOP_SENDING
  std::optional<quic_impair::Faults> client_faults;
  // Read only when client_faults is set.
  std::uint64_t fault_seed = 7;
};

// What the server side read, shared with its tasks.
struct SinkLog {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> streams;  // under mutex
  // Raised after the push, so whoever reads n here finds at least n entries in streams.
  std::atomic<std::size_t> count{0};
  platform::runtime::Notify arrived;

  // Returns a copy, so the caller can inspect it while reader tasks still append. Entries stand in
  // the order their reads finished, which can differ from the order the streams were opened.
  std::vector<std::vector<std::uint8_t>> snapshot() {
    std::lock_guard lock(mutex);
    return streams;
  }
};

namespace sink_detail {

// The task is detached, so it takes the stream and a share of the log by value and depends on
// nothing in the spawning frame.
inline platform::runtime::Task<void> read_stream(veltra::RecvStream stream, std::shared_ptr<SinkLog> log) {
  auto bytes = co_await std::move(stream).read_to_end(STREAM_LIMIT_BYTES);
  // A stream that cannot be read to its end leaves no entry and no count, so wait_for_streams goes
  // on waiting for it.
  if (!bytes) co_return;
  {
    std::lock_guard lock(log->mutex);
    log->streams.push_back(bytes->to_vector());
  }
  // Must follow the push, and the notification must follow the count: a woken waiter reads the
  // count first and the streams after it.
  log->count.fetch_add(1);
  log->arrived.notify_waiters();
}

inline platform::runtime::Task<void> serve_connection(veltra::Connecting connecting, std::shared_ptr<SinkLog> log,
                                                      bool refuse) {
  auto connection = co_await std::move(connecting);
  if (!connection) co_return;
  for (;;) {
    auto stream = co_await connection->accept_uni();
    if (!stream) co_return;
    if (refuse) continue;  // dropped unread
    // A task per stream, so a slow stream does not hold up accepting the next one.
    platform::runtime::spawn(read_stream(std::move(*stream), log)).detach();
  }
}

inline platform::runtime::Task<void> serve(veltra::Endpoint endpoint, std::shared_ptr<SinkLog> log, bool refuse) {
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    platform::runtime::spawn(serve_connection(std::move(*incoming), log, refuse)).detach();
  }
}

inline std::shared_ptr<const veltra_proto::EndpointConfig> endpoint_config() {
  return std::make_shared<const veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default());
}

inline veltra_proto::SocketAddress loopback() {
  // Port 0 lets the system pick a free port; start_sink reads the server's real one from
  // local_addr.
  return {veltra_proto::IpAddress::v4({127, 0, 0, 1}), 0};
}

}  // namespace sink_detail

struct SinkRelay {
  veltra::Endpoint server;
  veltra::Endpoint client;
  veltra::Connection connection;
  std::shared_ptr<SinkLog> log;
  // The same object the client endpoint sends through, so a test can reach it while traffic runs;
  // null otherwise.
  std::shared_ptr<quic_impair::FaultySocket> client_socket;  // set when faults were asked for

  // Waits until `count` streams have been read whole.
  platform::runtime::Task<void> wait_for_streams(std::size_t count) const {
    // An arrival wakes the waiter whatever the count is. Waiting for 3, it wakes at 1, finds too
    // few and registers again. There is no timeout, so with refuse_streams set any count above 0
    // waits forever.
    for (;;) {
      auto arrived = log->arrived.notified();
      // Registers before the count is read. Otherwise a stream arriving between the check and the
      // await would be missed.
      arrived.enable();
      if (log->count.load() >= count) co_return;
      co_await std::move(arrived);
    }
  }
};

// Inside the current runtime.
inline platform::runtime::Task<std::expected<SinkRelay, std::string>> start_sink(SinkOptions options) {
  using Result = std::expected<SinkRelay, std::string>;
  // The same name is passed to connect below, where the client checks the certificate against it.
  auto certificate = quic_peer::self_signed_certificate("relay");
  if (!certificate) co_return Result(std::unexpect, certificate.error());
  auto server_transport = std::make_shared<veltra_proto::TransportConfig>();
  server_transport->max_concurrent_uni_streams(veltra_proto::VarInt::from_u64(options.uni_streams).value());
  auto server_config = quic_peer::server_config(*certificate, {options.alpn}, server_transport);
  if (!server_config) co_return Result(std::unexpect, server_config.error());
  auto client_config = quic_peer::client_config({options.alpn});
  if (!client_config) co_return Result(std::unexpect, client_config.error());

  const auto runtime = veltra::default_runtime();
  auto server_fd = quic_peer::bind_udp(sink_detail::loopback());
  auto client_fd = quic_peer::bind_udp(sink_detail::loopback());
  if (!server_fd || !client_fd) co_return Result(std::unexpect, "cannot bind a loopback socket");
  auto server = veltra::Endpoint::create(sink_detail::endpoint_config(), *server_config, *server_fd, runtime);
  if (!server) co_return Result(std::unexpect, server.error().message());

  std::shared_ptr<quic_impair::FaultySocket> faulty;
  auto client_socket = runtime->wrap_udp_socket(*client_fd);
  if (!client_socket) co_return Result(std::unexpect, client_socket.error().message());
  std::shared_ptr<veltra::AsyncUdpSocket> socket = *client_socket;
  if (options.client_faults) {
    faulty = quic_impair::FaultySocket::wrap(socket, *options.client_faults, options.fault_seed);
    socket = faulty;
  }
  auto client = veltra::Endpoint::create_with_abstract_socket(sink_detail::endpoint_config(), nullptr, socket, runtime);
  if (!client) co_return Result(std::unexpect, client.error().message());
  client->set_default_client_config(*client_config);

  auto log = std::make_shared<SinkLog>();
  // Has to run before the handshake is awaited below, because the server side completes it only
  // after accepting the connection.
  platform::runtime::spawn(sink_detail::serve(*server, log, options.refuse_streams)).detach();
  auto address = server->local_addr();
  if (!address) co_return Result(std::unexpect, address.error().message());
  auto connecting = client->connect(*address, "relay");
  if (!connecting) co_return Result(std::unexpect, veltra_proto::to_string(connecting.error()));
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return Result(std::unexpect, veltra_proto::connection::to_string(connection.error()));
  co_return SinkRelay{*server, *client, std::move(*connection), log, faulty};
}

// Runs the coroutine `body(sink)` inside `runtime` against a fresh sink; the test fails
// without running it when the sink cannot start.
template <typename Body>
void run_with_sink(platform::runtime::Runtime& runtime, SinkOptions options, Body body) {
  // The coroutine reaches its captures through the lambda, a temporary that lives until block_on
  // returns, so the references stay valid for the whole run.
  runtime.block_on([&]() -> platform::runtime::Task<void> {
    auto sink = co_await start_sink(std::move(options));
    CO_ASSERT_TRUE(sink.has_value());
    co_await body(*sink);
  }());
}

}  // namespace relay_lib::transport::send_testing
