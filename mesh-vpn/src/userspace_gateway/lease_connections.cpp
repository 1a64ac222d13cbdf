#include "userspace_gateway/lease_connections.hpp"

#include <algorithm>
#include <utility>

namespace mesh_vpn::userspace_gateway {

namespace lease_connections_detail {
constexpr std::size_t FIRST_SWEEP = 64;
}  // namespace lease_connections_detail

LeaseConnections::LeaseConnections() : sweep_at_(lease_connections_detail::FIRST_SWEEP) {}

bool LeaseConnections::add(const netstack_brastack::tcp::TcpStream& stream) {
  const std::lock_guard hold(lock_);
  if (ended_) return false;
  entries_.push_back(Entry{stream.control(), stream.socket_handle()});
  if (entries_.size() >= sweep_at_) {
    std::erase_if(entries_, [](const Entry& entry) { return entry.alive.expired(); });
    sweep_at_ = std::max(lease_connections_detail::FIRST_SWEEP, 2 * entries_.size());
  }
  return true;
}

void LeaseConnections::end() {
  std::vector<Entry> ending;
  {
    const std::lock_guard hold(lock_);
    ended_ = true;
    ending = std::exchange(entries_, {});
  }
  // Outside the lock: a socket's give-up drops its place, which takes the gate's lock.
  for (const Entry& entry : ending) entry.socket.give_up();
}

bool LeaseConnections::ended() const {
  const std::lock_guard hold(lock_);
  return ended_;
}

}  // namespace mesh_vpn::userspace_gateway
