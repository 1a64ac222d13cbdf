/*
 * Queues answers to path challenges, one per remote address and no more than MAX_ENTRIES, so a
 * flood of challenges cannot grow memory. Both pops look only at the newest entry and split the
 * work by whether it belongs to the current path.
 */
#include "veltra_proto/connection/paths/path_responses.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace veltra_proto::connection::paths {

void PathResponses::push(std::uint64_t packet, std::uint64_t token, const SocketAddress& remote) {
  const PathResponse response{packet, token, remote};
  auto existing = std::find_if(pending_.begin(), pending_.end(),
                               [&](const PathResponse& entry) { return entry.remote == remote; });
  if (existing != pending_.end()) {
    // A challenge in an older, reordered packet does not replace a newer one; within the same
    // packet the later one wins.
    if (existing->packet <= packet) *existing = response;
    return;
  }
  if (pending_.size() < MAX_ENTRIES) {
    pending_.push_back(response);
    return;
  }
  VLOG_TRACE(LOG_TARGET, "ignoring excessive PATH_CHALLENGE");
}

std::optional<std::pair<std::uint64_t, SocketAddress>> PathResponses::pop_off_path(const SocketAddress& current) {
  // An entry for the current path at the back holds up those before it until pop_on_path takes it.
  if (pending_.empty() || pending_.back().remote == current) return std::nullopt;
  const PathResponse response = pending_.back();
  pending_.pop_back();
  return std::pair{response.token, response.remote};
}

std::optional<std::uint64_t> PathResponses::pop_on_path(const SocketAddress& current) {
  if (pending_.empty() || pending_.back().remote != current) return std::nullopt;
  const std::uint64_t token = pending_.back().token;
  pending_.pop_back();
  return token;
}

}  // namespace veltra_proto::connection::paths
