#pragma once
// The PATH_RESPONSE frames owed to the peer, at most one per challenging address and at most
// 16 addresses, so a peer cannot make the queue grow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra_proto/token/socket_address.hpp"

namespace veltra_proto::connection::paths {

struct PathResponse {
  // Number of the packet that carried the PATH_CHALLENGE.
  std::uint64_t packet = 0;
  std::uint64_t token = 0;
  SocketAddress remote;

  friend bool operator==(const PathResponse&, const PathResponse&) = default;
};

class PathResponses {
 public:
  static constexpr std::size_t MAX_ENTRIES = 16;
  static constexpr std::string_view LOG_TARGET = "veltra_proto::connection::paths";

  // Queues a response; a newer challenge from the same address replaces the older one.
  void push(std::uint64_t packet, std::uint64_t token, const SocketAddress& remote);
  // The last entry when it is for another address than the current path's: (token, remote).
  std::optional<std::pair<std::uint64_t, SocketAddress>> pop_off_path(const SocketAddress& current);
  // The last entry's token when it is for the current path's address.
  std::optional<std::uint64_t> pop_on_path(const SocketAddress& current);

  bool empty() const { return pending_.empty(); }
  const std::vector<PathResponse>& entries() const { return pending_; }

 private:
  std::vector<PathResponse> pending_;
};

}  // namespace veltra_proto::connection::paths
