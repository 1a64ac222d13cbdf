#pragma once
// The lookup tables from what a datagram carries (destination identifier, addresses, a
// trailing reset token) to the connection it belongs to. Tables keyed by what a peer chooses
// hash with a random key; the table of identifiers this endpoint issued hashes fast.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <variant>

#include "platform/seeded_hash.hpp"
#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/token/reset_token.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace veltra_proto::endpoint {

// A connection's slot in its endpoint; reused once the connection has drained.
struct ConnectionHandle {
  std::size_t index = 0;
  friend bool operator==(ConnectionHandle, ConnectionHandle) = default;
};

// The remote address of a datagram and the local address it arrived on, when known.
struct FourTuple {
  SocketAddress remote;
  std::optional<IpAddress> local_ip;
  friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

// Where the Initial packets of a client-chosen identifier go: an accepted connection, or a
// pending attempt's buffer.
struct RouteToConnection {
  ConnectionHandle handle;
};
struct RouteToIncoming {
  std::size_t buffer_index = 0;
};
using RouteDatagramTo = std::variant<RouteToConnection, RouteToIncoming>;

// A hash with a per-table random key for addresses, client-chosen identifiers and tokens.
class RouteHash {
 public:
  std::size_t operator()(const ConnectionId& id) const noexcept { return hash_(id.view()); }
  std::size_t operator()(const SocketAddress& address) const noexcept;
  std::size_t operator()(const FourTuple& tuple) const noexcept;
  std::size_t operator()(const ResetToken& token) const noexcept { return hash_(token.bytes()); }

 private:
  platform::SeededHash hash_;
};

class ConnectionIndex {
 public:
  // Server role: a pending attempt's identifier; an empty one is not entered.
  void insert_initial_incoming(const ConnectionId& dst_cid, std::size_t buffer_index);
  void remove_initial(const ConnectionId& dst_cid);
  // Server role: later Initials with the client's first identifier reach the connection.
  void insert_initial(const ConnectionId& dst_cid, ConnectionHandle handle);
  // A non-empty local identifier.
  void insert_issued(const ConnectionId& cid, ConnectionHandle handle) { issued_id_routes_[cid] = handle; }
  void remove_issued(const ConnectionId& cid) { issued_id_routes_.erase(cid); }
  bool is_issued(const ConnectionId& cid) const { return issued_id_routes_.contains(cid); }
  std::size_t issued_count() const { return issued_id_routes_.size(); }
  void insert_incoming_address(const FourTuple& tuple, ConnectionHandle handle) { incoming_by_address_[tuple] = handle; }
  void insert_outgoing_address(const SocketAddress& remote, ConnectionHandle handle) {
    outgoing_by_address_[remote] = handle;
  }
  // Enters the pair; true when the token was already registered for that address (the new
  // connection takes it over).
  bool insert_reset_token(const SocketAddress& remote, const ResetToken& token, ConnectionHandle handle);
  // Removes the pair if it still belongs to the connection (another may have taken it over).
  void remove_reset_token(const SocketAddress& remote, const ResetToken& token, ConnectionHandle handle);
  // Forgets every route of a drained connection.
  void remove_connection(ConnectionHandle handle, const ConnectionId& initial_dst_cid, bool server,
                         const FourTuple& addresses, const std::optional<std::pair<SocketAddress, ResetToken>>& reset);

  std::optional<ConnectionHandle> by_issued(const ConnectionId& cid) const;
  std::optional<RouteDatagramTo> by_initial(const ConnectionId& dst_cid) const;
  // For an empty destination identifier: a server connection by four-tuple, then a client
  // connection by remote address.
  std::optional<ConnectionHandle> by_address(const FourTuple& tuple) const;
  // The connection that registered these 16 bytes as the reset token of this address.
  std::optional<ConnectionHandle> by_reset_token(const SocketAddress& remote, platform::ByteView last16) const;

  // Checks of the tables' contents, for tests.
  std::size_t initial_route_count() const { return client_initial_routes_.size(); }
  std::size_t reset_token_count() const;

 private:
  std::unordered_map<ConnectionId, RouteDatagramTo, RouteHash> client_initial_routes_;
  std::unordered_map<ConnectionId, ConnectionHandle> issued_id_routes_;
  std::unordered_map<FourTuple, ConnectionHandle, RouteHash> incoming_by_address_;
  std::unordered_map<SocketAddress, ConnectionHandle, RouteHash> outgoing_by_address_;
  std::unordered_map<SocketAddress, std::unordered_map<ResetToken, ConnectionHandle, RouteHash>, RouteHash>
      reset_token_routes_;
};

}  // namespace veltra_proto::endpoint
