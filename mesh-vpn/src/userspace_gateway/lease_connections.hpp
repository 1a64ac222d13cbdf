#pragma once
// The connections in the gateway's stack that one lease's device opened, live flows and
// orphans alike, so that the lease's end ends every one of them at once (a reset, its socket
// and its place given back) instead of leaving each to the stack's own bounds.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "netstack_brastack/tcp/stream.hpp"

namespace mesh_vpn::userspace_gateway {

class LeaseConnections {
 public:
  LeaseConnections();
  LeaseConnections(const LeaseConnections&) = delete;
  LeaseConnections& operator=(const LeaseConnections&) = delete;

  // Keeps the connection of `stream` until its socket goes; false once the lease has ended,
  // when the caller resets it.
  bool add(const netstack_brastack::tcp::TcpStream& stream);
  // Resets every connection kept, giving back what was left with each socket; every later
  // add is refused.
  void end();
  bool ended() const;

 private:
  struct Entry {
    std::weak_ptr<netstack_brastack::tcp::TcpSocketControl> alive;  // expired: the socket is gone
    netstack_brastack::tcp::TcpSocketHandle socket;
  };

  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::size_t sweep_at_;  // the count at which entries of sockets gone are dropped
  bool ended_ = false;
};

}  // namespace mesh_vpn::userspace_gateway
