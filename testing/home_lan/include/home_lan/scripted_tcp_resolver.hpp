#pragma once
// A DNS-over-TCP resolver of the tests' own (RFC 7766 framing), for the faults no real
// server shows: for every query it reads on any of its connections, the test's script says
// what to write back (any bytes, framed or not, after delays of their own) and whether to
// close the connection then. Out-of-order answers come from a script that holds an answer
// and sends it after a later one. It runs on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "home_lan/dns_wire.hpp"
#include "platform/net/ip.hpp"

namespace home_lan {

struct TcpQuerySeen {
  WireBytes query;
  std::size_t connection = 0;  // 0 for the first connection accepted
  std::size_t index = 0;       // over all connections, 0 first
};

struct TcpStep {
  WireBytes bytes{};                   // written as they are
  std::chrono::milliseconds delay{0};  // after the previous step of the connection
  bool close_after = false;            // then the connection is closed
  bool reset = false;                  // closed by a reset (RST) rather than a close (FIN)
};

using TcpResolverScript = std::function<std::vector<TcpStep>(const TcpQuerySeen& query)>;

// A message with its two-byte length before it.
WireBytes framed(std::span<const std::uint8_t> message);

// A TCP socket bound to `address` (port 0 picks one) and listening, in the calling thread's
// namespace; -1 with errno.
int listen_tcp(const platform::net::SocketAddr& address);

class ScriptedTcpResolver {
 public:
  // Takes a listening socket (see listen_tcp); closes it and every connection at the end.
  ScriptedTcpResolver(int listening_fd, TcpResolverScript script);
  ~ScriptedTcpResolver();
  ScriptedTcpResolver(const ScriptedTcpResolver&) = delete;
  ScriptedTcpResolver& operator=(const ScriptedTcpResolver&) = delete;

  platform::net::SocketAddr address() const { return address_; }
  std::vector<TcpQuerySeen> queries() const;
  bool wait_for_queries(std::size_t count, std::chrono::milliseconds limit) const;
  std::size_t connections() const;
  // Connections that have ended, by the peer's close or the script's.
  std::size_t closed_connections() const;

 private:
  struct Connection;
  void serve();

  int fd_;
  int stop_[2] = {-1, -1};
  TcpResolverScript script_;
  platform::net::SocketAddr address_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::vector<TcpQuerySeen> queries_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
  std::thread thread_;
};

}  // namespace home_lan
