#pragma once
// A plain HTTP/1.1 server inside the test home network that answers every GET with one file
// (sent with sendfile, then the connection closes) and anything else with 405.

#include <filesystem>
#include <memory>

#include "home_lan/connection_server.hpp"

namespace home_lan {

struct HttpFileServer {
  // Listens in the home at `address` (port 0 picks one) and serves `file`; nothing when the
  // socket fails.
  static std::unique_ptr<ConnectionServer> start(const HomeLan& lan, const platform::net::SocketAddr& address,
                                                 std::filesystem::path file);
};

}  // namespace home_lan
