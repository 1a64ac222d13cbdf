#pragma once
// A QUIC endpoint on one UDP socket: a driver task receives the socket's datagrams and
// routes them to the protocol endpoint and on to the connections, carries the connections'
// events back, and answers unconnected peers (stateless reset, version negotiation). Each
// connection sends its own datagrams through the shared socket.
//
//   auto endpoint = Endpoint::create(config, nullptr, bound_fd, default_runtime());
//   endpoint->set_default_client_config(client_config);
//   auto connection = co_await *endpoint->connect(address, "relay.example");
//
// The driver ends once no Endpoint handle is left and every connection has drained.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/runtime/task.hpp"
#include "veltra/connection.hpp"
#include "veltra/runtime.hpp"
#include "veltra_proto/config/client_config.hpp"
#include "veltra_proto/config/endpoint_config.hpp"
#include "veltra_proto/config/server_config.hpp"
#include "veltra_proto/connect_error.hpp"

namespace veltra {

using veltra_proto::ConnectError;

namespace endpoint {

class EndpointInner;

// Counted like a ConnectionRef: when the last one goes, the driver is told it may end.
class EndpointRef {
 public:
  static EndpointRef adopt(std::shared_ptr<EndpointInner> inner) { return EndpointRef(std::move(inner)); }
  EndpointRef(const EndpointRef& other);
  EndpointRef(EndpointRef&& other) noexcept = default;
  EndpointRef& operator=(const EndpointRef&) = delete;
  EndpointRef& operator=(EndpointRef&&) = delete;
  ~EndpointRef();

  EndpointInner& operator*() const { return *inner_; }
  EndpointInner* operator->() const { return inner_.get(); }
  const std::shared_ptr<EndpointInner>& shared() const { return inner_; }

 private:
  explicit EndpointRef(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<EndpointInner> inner_;
};

}  // namespace endpoint

class Endpoint {
 public:
  // Wraps a bound UDP socket (closed on failure). A server configuration enables accept().
  static std::expected<Endpoint, std::error_code> create(std::shared_ptr<const veltra_proto::EndpointConfig> config,
                                                         std::shared_ptr<const veltra_proto::ServerConfig> server_config,
                                                         int socket_fd, std::shared_ptr<Runtime> runtime);
  static std::expected<Endpoint, std::error_code> create_with_abstract_socket(
      std::shared_ptr<const veltra_proto::EndpointConfig> config,
      std::shared_ptr<const veltra_proto::ServerConfig> server_config, std::shared_ptr<AsyncUdpSocket> socket,
      std::shared_ptr<Runtime> runtime);

  Endpoint(const Endpoint& other) = default;
  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(const Endpoint&) = delete;
  Endpoint& operator=(Endpoint&&) = delete;

  void set_default_client_config(veltra_proto::ClientConfig config) { default_client_config_ = std::move(config); }
  std::expected<Connecting, ConnectError> connect(const SocketAddress& remote, std::string_view server_name) const;
  std::expected<Connecting, ConnectError> connect_with(const veltra_proto::ClientConfig& config,
                                                       const SocketAddress& remote,
                                                       std::string_view server_name) const;
  std::expected<SocketAddress, std::error_code> local_addr() const;

  // Server role: the next connection attempt, accepted; none once the endpoint stops. An
  // attempt the protocol endpoint refuses is answered and skipped.
  platform::runtime::Task<std::optional<Connecting>> accept() const;
  // Completes when the endpoint has no connection left.
  platform::runtime::Task<void> wait_idle() const;

 private:
  Endpoint(endpoint::EndpointRef ref, std::shared_ptr<Runtime> runtime)
      : ref_(std::move(ref)), runtime_(std::move(runtime)) {}

  endpoint::EndpointRef ref_;
  std::shared_ptr<Runtime> runtime_;
  std::optional<veltra_proto::ClientConfig> default_client_config_;
};

}  // namespace veltra
