#pragma once
// The I/O-free half of one UDP socket: it owns the table of the socket's connections,
// decides for every received datagram which connection it belongs to, answers what belongs
// to none (Version Negotiation, stateless reset), creates outgoing connections and, with a
// server configuration, turns clients' first Initial packets into connections. The caller
// serialises every call; nothing here locks.
//
//   endpoint.cpp  creation, connect, connection events, identifiers
//   handle.cpp    datagram routing, Version Negotiation, stateless resets
//   server.cpp    pending connection attempts: accept, refuse, ignore

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "veltra_proto/chacha_rng.hpp"
#include "veltra_proto/cid_generator/connection_id_generator.hpp"
#include "veltra_proto/config/client_config.hpp"
#include "veltra_proto/config/endpoint_config.hpp"
#include "veltra_proto/config/server_config.hpp"
#include "veltra_proto/connect_error.hpp"
#include "veltra_proto/connection/connection.hpp"
#include "veltra_proto/deep_copy.hpp"
#include "veltra_proto/endpoint/connection_index.hpp"
#include "veltra_proto/endpoint/incoming.hpp"
#include "veltra_proto/transmit.hpp"

namespace veltra_proto::endpoint {

using platform::Instant;

inline constexpr std::string_view LOG_TARGET = "veltra_proto::endpoint";

// A datagram the endpoint built itself (its ECN codepoint is always none): the first `size`
// bytes of the caller's buffer.
using OutgoingDatagram = Transmit;

// What became of a received datagram.
struct Routed {
  ConnectionHandle handle;
  connection::ConnectionEvent event;
};
struct NewConnection {
  Incoming incoming;
};
struct Response {
  OutgoingDatagram datagram;
};
using DatagramOutcome = std::variant<Routed, NewConnection, Response>;

// Why an attempt was not accepted, with the CONNECTION_CLOSE to send when there is one.
struct AcceptError {
  ConnectionError cause;
  std::optional<OutgoingDatagram> response;
};

using NewConnectionResult = std::pair<ConnectionHandle, std::unique_ptr<Connection>>;

// Why an endpoint could not be created.
enum class EndpointError : std::uint8_t {
  // The operating system refused the randomness for the endpoint's generator.
  SeedFailed,
};

// "failed to seed random number generator from system".
std::string_view to_string(EndpointError error);
// The error as a std::error_code of its own category, for layers that report those.
std::error_code make_error_code(EndpointError error);

class Endpoint {
 public:
  // Seeded with the seed given, else the configuration's seed, else 32 bytes of system
  // randomness; fails only when the system refuses those.
  static std::expected<std::unique_ptr<Endpoint>, EndpointError> create(
      std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config,
      bool allow_mtud, std::optional<ChaCha12Rng::Seed> rng_seed = std::nullopt);

  Endpoint(std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config,
           bool allow_mtud, ChaCha12Rng::Seed rng_seed);
  // A copy of the routing state as it stands: identifiers issued and their routes, reset
  // tokens, attempts and their buffered datagrams, the identifier generator and the random
  // state. Connections are not part of it: the copy routes to the same handles, and the
  // caller copies their connections (Connection::copy) to go with it.
  Endpoint(const Endpoint&) = default;
  Endpoint& operator=(const Endpoint&) = delete;

  // Replaces the server configuration for attempts from now on; none stops accepting.
  void set_server_config(std::shared_ptr<const ServerConfig> server_config) { server_config_ = std::move(server_config); }

  // Routes or answers one datagram. `buf` (empty on entry) is filled only for a Response.
  std::optional<DatagramOutcome> handle(Instant now, const SocketAddress& remote, std::optional<IpAddress> local_ip,
                                        std::optional<EcnCodepoint> ecn, BytesMut data,
                                        std::vector<std::uint8_t>& buf);

  std::expected<NewConnectionResult, ConnectError> connect(Instant now, const ClientConfig& config,
                                                           const SocketAddress& remote, std::string_view server_name);

  // Serves an event a connection owes its endpoint; the result, if any, goes back to it.
  std::optional<connection::ConnectionEvent> handle_event(ConnectionHandle handle,
                                                          const connection::EndpointEvent& event);

  // Server role. `server_config` replaces the endpoint's for this connection when given.
  std::expected<NewConnectionResult, AcceptError> accept(Incoming incoming, Instant now, std::vector<std::uint8_t>& buf,
                                                         std::shared_ptr<const ServerConfig> server_config = nullptr);
  // Answers with CONNECTION_REFUSED.
  OutgoingDatagram refuse(Incoming incoming, std::vector<std::uint8_t>& buf);
  // Forgets the attempt without an answer.
  void ignore(Incoming incoming);

  std::size_t open_connections() const { return connections_.size() - free_slots_.size(); }
  std::size_t pending_attempts() const { return pending_attempt_buffers_.size() - free_buffers_.size(); }
  std::uint64_t pending_attempt_bytes() const { return pending_attempt_bytes_; }
  const ConnectionIndex& index() const { return index_; }
  const EndpointConfig& config() const { return *config_; }

 private:
  // A client's first datagram is padded to at least this size (RFC 9000 §14.1); anything
  // smaller that would start a connection or draw Version Negotiation is dropped, so that
  // a spoofed small packet cannot draw a larger answer (RFC 9000 §5.2.2).
  static constexpr std::size_t MIN_INITIAL_DATAGRAM = 1200;

  struct ConnectionMeta {
    ConnectionId initial_destination_id;
    // Local identifiers issued so far; also the next sequence number.
    std::uint64_t ids_issued = 0;
    std::unordered_map<std::uint64_t, ConnectionId> issued_ids;
    FourTuple addresses;
    Side side = Side::Client;
    // The peer's reset token for the identifier the connection sends to.
    std::optional<std::pair<SocketAddress, ResetToken>> reset_token;
  };
  struct IncomingBuffer {
    std::vector<connection::DatagramConnectionEvent> datagrams;
    std::uint64_t bytes = 0;

    friend IncomingBuffer deep_copy(const IncomingBuffer& buffer) {
      IncomingBuffer copy{{}, buffer.bytes};
      copy.datagrams.reserve(buffer.datagrams.size());
      for (const auto& datagram : buffer.datagrams) copy.datagrams.push_back(deep_copy(datagram));
      return copy;
    }
  };
  struct NewConnectionArgs {
    Instant now;
    std::uint32_t version = 0;
    ConnectionId initial_dst_cid;
    ConnectionId local_cid;
    ConnectionId remote_cid;
    FourTuple addresses;
    std::unique_ptr<crypto::Session> tls;
    std::shared_ptr<const TransportConfig> transport;
    connection::SideArgs side;
    // A server's Initial keys, already derived from the client's first Initial.
    std::optional<crypto::Keys> initial_keys;
  };

  // ---- endpoint.cpp ----
  bool cids_exhausted() const;
  // A fresh local identifier, entered in the routes unless empty.
  ConnectionId new_cid(ConnectionHandle handle);
  ConnectionHandle next_handle() const;
  std::unique_ptr<Connection> add_connection(ConnectionHandle handle, NewConnectionArgs args);
  connection::ConnectionEvent send_new_identifiers(Instant now, ConnectionHandle handle, std::uint64_t count);
  void on_reset_token(ConnectionHandle handle, const SocketAddress& remote, const ResetToken& token);
  void on_drained(ConnectionHandle handle);
  ConnectionMeta* meta(ConnectionHandle handle);

  // ---- handle.cpp ----
  std::optional<ConnectionHandle> route(const PartialDecode& decode, const FourTuple& addresses,
                                        std::optional<RouteDatagramTo>* initial_route) const;
  std::optional<DatagramOutcome> version_negotiation(const packet::UnsupportedVersion& header,
                                                     const SocketAddress& remote, std::optional<IpAddress> local_ip,
                                                     std::vector<std::uint8_t>& buf);
  std::optional<DatagramOutcome> stateless_reset(Instant now, std::size_t inciting_len, const FourTuple& addresses,
                                                 const ConnectionId& dst_cid, std::vector<std::uint8_t>& buf);

  // ---- server.cpp ----
  std::optional<DatagramOutcome> buffer_for_incoming(std::size_t buffer_index, connection::DatagramConnectionEvent event);
  std::optional<DatagramOutcome> handle_first_packet(Instant now, const FourTuple& addresses,
                                                     std::optional<EcnCodepoint> ecn, PartialDecode decode,
                                                     std::optional<BytesMut> rest, std::size_t datagram_len,
                                                     std::vector<std::uint8_t>& buf);
  void clean_up_incoming(const Incoming& incoming);
  OutgoingDatagram initial_close(std::uint32_t version, const FourTuple& addresses, const crypto::Keys& keys,
                                 const ConnectionId& remote_cid, const TransportError& reason,
                                 std::vector<std::uint8_t>& buf);

  ChaCha12Rng rng_;
  ConnectionIndex index_;
  std::vector<std::optional<ConnectionMeta>> connections_;
  // Vacant slots, the most recently freed last: it is the next one used.
  std::vector<std::size_t> free_slots_;
  DeepCopy<std::unique_ptr<ConnectionIdGenerator>> cid_generator_;
  std::shared_ptr<const EndpointConfig> config_;
  std::shared_ptr<const ServerConfig> server_config_;
  bool allow_mtud_;
  std::optional<Instant> last_stateless_reset_;
  std::vector<DeepCopy<std::optional<IncomingBuffer>>> pending_attempt_buffers_;
  std::vector<std::size_t> free_buffers_;
  std::uint64_t pending_attempt_bytes_ = 0;
};

}  // namespace veltra_proto::endpoint

namespace veltra_proto {
using endpoint::Endpoint;
}  // namespace veltra_proto
