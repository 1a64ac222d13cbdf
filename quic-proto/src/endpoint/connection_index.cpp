/*
 * Finds which connection, or which buffered incoming attempt, a datagram belongs to, using
 * separate maps keyed by issued ID, initial destination ID, address and stateless reset token. The
 * hash functors flatten addresses into fixed byte arrays so they can serve as keys. Entries store
 * the owning handle, and the removal paths for address, token and initial routes compare it first,
 * because a later connection can overwrite a key. Lookups leave the maps unchanged and report a
 * miss as nullopt.
 */
#include "veltra_proto/endpoint/connection_index.hpp"

#include <array>

namespace veltra_proto::endpoint {

namespace connection_index_detail {

// Family, octets and port in a fixed layout; the family byte keeps v4 and v6 apart.
std::array<std::uint8_t, 19> address_bytes(const SocketAddress& address) {
  // Zero-filled so that bytes the address does not cover hash the same each time. Byte 0 is the
  // family, 1 to 16 hold the octets, and 17 and 18 the port, high byte first: port 4433 (0x1151)
  // gives 0x11, 0x51.
  std::array<std::uint8_t, 19> out{};
  out[0] = address.ip.is_v4() ? 4 : 6;
  const auto octets = address.ip.bytes();
  std::copy(octets.begin(), octets.end(), out.begin() + 1);
  out[17] = static_cast<std::uint8_t>(address.port >> 8);
  out[18] = static_cast<std::uint8_t>(address.port);
  return out;
}

}  // namespace connection_index_detail

std::size_t RouteHash::operator()(const SocketAddress& address) const noexcept {
  return hash_(connection_index_detail::address_bytes(address));
}

std::size_t RouteHash::operator()(const FourTuple& tuple) const noexcept {
  // 19 bytes for the remote plus 17 for the local family and octets. Without a local IP the tail
  // stays zero, which differs from any present address because its family byte is 4 or 6.
  std::array<std::uint8_t, 36> bytes{};
  const auto remote = connection_index_detail::address_bytes(tuple.remote);
  std::copy(remote.begin(), remote.end(), bytes.begin());
  if (tuple.local_ip) {
    const auto local = connection_index_detail::address_bytes(SocketAddress{*tuple.local_ip, 0});
    std::copy(local.begin(), local.begin() + 17, bytes.begin() + remote.size());
  }
  return hash_(bytes);
}

void ConnectionIndex::insert_initial_incoming(const ConnectionId& dst_cid, std::size_t buffer_index) {
  if (dst_cid.empty()) return;
  client_initial_routes_[dst_cid] = RouteToIncoming{buffer_index};
}

// Assigning over an existing key turns a route to a buffered attempt into a route to its
// connection. Empty IDs are skipped because they would make unrelated attempts share one key.
void ConnectionIndex::insert_initial(const ConnectionId& dst_cid, ConnectionHandle handle) {
  if (dst_cid.empty()) return;
  client_initial_routes_[dst_cid] = RouteToConnection{handle};
}

void ConnectionIndex::remove_initial(const ConnectionId& dst_cid) { client_initial_routes_.erase(dst_cid); }

bool ConnectionIndex::insert_reset_token(const SocketAddress& remote, const ResetToken& token,
                                         ConnectionHandle handle) {
  auto& tokens = reset_token_routes_[remote];
  // Must be read before the assignment below, which creates or overwrites the entry. On a
  // duplicate the newest handle wins and the caller is told.
  const bool duplicate = tokens.contains(token);
  tokens[token] = handle;
  return duplicate;
}

void ConnectionIndex::remove_reset_token(const SocketAddress& remote, const ResetToken& token,
                                         ConnectionHandle handle) {
  const auto it = reset_token_routes_.find(remote);
  if (it == reset_token_routes_.end()) return;
  const auto entry = it->second.find(token);
  if (entry != it->second.end() && entry->second == handle) it->second.erase(entry);
  // Drops the remote's inner map once its last token is gone, so idle addresses do not pile up.
  if (it->second.empty()) reset_token_routes_.erase(it);
}

// Clears the initial, address and reset token routes of a connection. Issued IDs are not touched
// here; Endpoint::on_drained() removes them one by one.
void ConnectionIndex::remove_connection(ConnectionHandle handle, const ConnectionId& initial_dst_cid, bool server,
                                        const FourTuple& addresses,
                                        const std::optional<std::pair<SocketAddress, ResetToken>>& reset) {
  if (server) {
    const auto it = client_initial_routes_.find(initial_dst_cid);
    if (it != client_initial_routes_.end()) {
      // get_if yields null for a RouteToIncoming, so a buffered attempt that now holds this ID
      // keeps its route.
      const auto* route = std::get_if<RouteToConnection>(&it->second);
      if (route != nullptr && route->handle == handle) client_initial_routes_.erase(it);
    }
  }
  // Another connection may have taken an address over since; its entry stays.
  if (const auto it = incoming_by_address_.find(addresses); it != incoming_by_address_.end() && it->second == handle) {
    incoming_by_address_.erase(it);
  }
  if (const auto it = outgoing_by_address_.find(addresses.remote);
      it != outgoing_by_address_.end() && it->second == handle) {
    outgoing_by_address_.erase(it);
  }
  if (reset) remove_reset_token(reset->first, reset->second, handle);
}

std::optional<ConnectionHandle> ConnectionIndex::by_issued(const ConnectionId& cid) const {
  const auto it = issued_id_routes_.find(cid);
  if (it == issued_id_routes_.end()) return std::nullopt;
  return it->second;
}

std::optional<RouteDatagramTo> ConnectionIndex::by_initial(const ConnectionId& dst_cid) const {
  const auto it = client_initial_routes_.find(dst_cid);
  if (it == client_initial_routes_.end()) return std::nullopt;
  return it->second;
}

std::optional<ConnectionHandle> ConnectionIndex::by_address(const FourTuple& tuple) const {
  // The exact four-tuple takes precedence; the fallback ignores the local IP, since outgoing
  // entries are keyed by remote address alone.
  if (const auto it = incoming_by_address_.find(tuple); it != incoming_by_address_.end()) return it->second;
  if (const auto it = outgoing_by_address_.find(tuple.remote); it != outgoing_by_address_.end()) return it->second;
  return std::nullopt;
}

std::optional<ConnectionHandle> ConnectionIndex::by_reset_token(const SocketAddress& remote,
                                                                platform::ByteView last16) const {
  // The size check has to come first, because first<SIZE>() requires at least that many bytes.
  if (last16.size() != ResetToken::SIZE) return std::nullopt;
  const auto it = reset_token_routes_.find(remote);
  if (it == reset_token_routes_.end()) return std::nullopt;
  const auto token = it->second.find(ResetToken(last16.first<ResetToken::SIZE>()));
  if (token == it->second.end()) return std::nullopt;
  return token->second;
}

std::size_t ConnectionIndex::reset_token_count() const {
  std::size_t count = 0;
  // Counts per remote, so one token registered under two addresses counts as two.
  for (const auto& [address, tokens] : reset_token_routes_) count += tokens.size();
  return count;
}

}  // namespace veltra_proto::endpoint
