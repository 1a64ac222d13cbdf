#pragma once
// Our own client and server endpoints on real loopback sockets, for the async layer's
// tests: the server runs the test server of quic_peer (echo, sink, HTTP/3), and either
// socket may be wrapped (recording, fault injection) before its endpoint takes it.

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "quic_peer/configs.hpp"
#include "quic_peer/server.hpp"
#include "quic_peer/sockets.hpp"
#include "sockets.hpp"
#include "veltra/endpoint.hpp"

namespace veltra::testing {

// Passes everything through and remembers what went by: every received message's
// metadata, and every submission with the mark the test's probe gave it.
class RecordingSocket final : public AsyncUdpSocket {
 public:
  struct Sent {
    std::size_t bytes = 0;
    std::size_t datagrams = 0;
    std::optional<udp::EcnCodepoint> ecn;
    std::uint64_t mark = 0;
    SocketAddress destination;
    std::size_t received_before = 0;  // messages received when this was sent
  };

  explicit RecordingSocket(std::shared_ptr<AsyncUdpSocket> inner) : inner_(std::move(inner)) {}

  // Called at each submission; its value goes into the record (e.g. how often a probe
  // task has run, to tell driver polls apart).
  void set_mark(std::function<std::uint64_t()> mark) {
    std::lock_guard lock(mutex_);
    mark_ = std::move(mark);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<udp::RecvMeta> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::string debug_string() const override { return "RecordingSocket"; }
  std::unique_ptr<UdpPoller> create_io_poller() override { return inner_->create_io_poller(); }
  IoResult try_send(const udp::Transmit& transmit) override {
    auto sent = inner_->try_send(transmit);
    if (sent) record_sent(transmit, transmit.contents.size());
    return sent;
  }
  IoSize try_send_partial(const udp::Transmit& transmit) override {
    auto sent = inner_->try_send_partial(transmit);
    if (sent) record_sent(transmit, *sent);
    return sent;
  }
  platform::runtime::Task<IoSize> poll_recv(std::span<const platform::MutableByteView> buffers,
                                            std::span<udp::RecvMeta> meta) override {
    return record_received(std::static_pointer_cast<RecordingSocket>(shared_from_this()), buffers, meta);
  }
  std::expected<udp::SocketAddress, std::error_code> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }

 private:
  static platform::runtime::Task<IoSize> record_received(std::shared_ptr<RecordingSocket> self,
                                                         std::span<const platform::MutableByteView> buffers,
                                                         std::span<udp::RecvMeta> meta) {
    auto received = co_await self->inner_->poll_recv(buffers, meta);
    if (received) {
      std::lock_guard lock(self->mutex_);
      for (std::size_t i = 0; i < *received; ++i) self->received_.push_back(meta[i]);
    }
    co_return received;
  }

  void record_sent(const udp::Transmit& transmit, std::size_t bytes) {
    const std::size_t segment = transmit.segment_size.value_or(bytes);
    std::lock_guard lock(mutex_);
    sent_.push_back(Sent{bytes, segment == 0 ? 1 : (bytes + segment - 1) / segment, transmit.ecn,
                         mark_ ? mark_() : 0, transmit.destination, received_.size()});
  }

  std::shared_ptr<AsyncUdpSocket> inner_;
  mutable std::mutex mutex_;
  std::function<std::uint64_t()> mark_;
  std::vector<Sent> sent_;
  std::vector<udp::RecvMeta> received_;
};

using SocketWrapper = std::function<std::shared_ptr<AsyncUdpSocket>(std::shared_ptr<AsyncUdpSocket>)>;

struct PairOptions {
  std::shared_ptr<const veltra_proto::TransportConfig> client_transport;
  std::shared_ptr<const veltra_proto::TransportConfig> server_transport;
  udp::Offload offload{};
  SocketWrapper wrap_client;
  SocketWrapper wrap_server;
  std::vector<std::string> alpn{quic_peer::ALPN_ECHO};
  // Run the test server's accept loop; without it the test accepts itself.
  bool serve = true;
};

struct QuicPair {
  Endpoint server;
  Endpoint client;
  SocketAddress server_address;
  std::shared_ptr<quic_peer::ServerStats> stats;
};

inline std::shared_ptr<const veltra_proto::EndpointConfig> endpoint_config() {
  return std::make_shared<const veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default());
}

// Both endpoints on 127.0.0.1, inside the current runtime.
inline std::expected<QuicPair, std::string> make_pair(const PairOptions& options) {
  const auto runtime = std::make_shared<AsyncRuntimeAdapter>(options.offload);
  auto certificate = quic_peer::self_signed_certificate("localhost");
  if (!certificate) return std::unexpected(certificate.error());
  auto server_config = quic_peer::server_config(*certificate, options.alpn, options.server_transport);
  if (!server_config) return std::unexpected(server_config.error());
  auto client_config = quic_peer::client_config(options.alpn, options.client_transport);
  if (!client_config) return std::unexpected(client_config.error());

  auto endpoint = [&](std::shared_ptr<const veltra_proto::ServerConfig> server,
                      const SocketWrapper& wrap) -> std::expected<Endpoint, std::string> {
    auto fd = quic_peer::bind_udp({ip("127.0.0.1"), 0});
    if (!fd) return std::unexpected(fd.error().message());
    auto socket = runtime->wrap_udp_socket(*fd);
    if (!socket) return std::unexpected(socket.error().message());
    auto wrapped = wrap ? wrap(*socket) : *socket;
    auto made = Endpoint::create_with_abstract_socket(endpoint_config(), std::move(server), wrapped, runtime);
    if (!made) return std::unexpected(made.error().message());
    return std::move(*made);
  };
  auto server = endpoint(*server_config, options.wrap_server);
  if (!server) return std::unexpected(server.error());
  auto client = endpoint(nullptr, options.wrap_client);
  if (!client) return std::unexpected(client.error());
  client->set_default_client_config(*client_config);
  const auto address = server->local_addr();
  if (!address) return std::unexpected(address.error().message());
  QuicPair pair{*server, *client, *address, std::make_shared<quic_peer::ServerStats>()};
  if (options.serve) platform::runtime::spawn(quic_peer::serve(pair.server, pair.stats)).detach();
  return pair;
}

inline platform::runtime::Task<std::expected<Connection, std::string>> connect(QuicPair pair) {
  auto connecting = pair.client.connect(pair.server_address, "localhost");
  if (!connecting) co_return std::unexpected(veltra_proto::to_string(connecting.error()));
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return std::unexpected(veltra_proto::connection::to_string(connection.error()));
  co_return std::move(*connection);
}

}  // namespace veltra::testing
