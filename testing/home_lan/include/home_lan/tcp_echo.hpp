#pragma once
// A TCP echo server inside the test home network: every byte a connection sends comes back
// on it, and the connection is closed once the peer has closed its side.

#include <memory>

#include "home_lan/connection_server.hpp"

namespace home_lan {

struct TcpEcho {
  // Listens in the home at `address` (port 0 picks one); nothing when the socket fails.
  static std::unique_ptr<ConnectionServer> start(const HomeLan& lan, const platform::net::SocketAddr& address);
};

}  // namespace home_lan
