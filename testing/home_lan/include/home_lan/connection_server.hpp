#pragma once
// The part every TCP server of the test home network shares: a socket listening inside the
// home, one thread per accepted connection (so a slow peer holds up nobody else), and counts
// that let a test see every connection end. What a connection gets is the owner's function;
// the connection is closed once it returns.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "home_lan/home_lan.hpp"
#include "platform/net/ip.hpp"

namespace home_lan {

class ConnectionServer {
 public:
  using Serve = std::function<void(int fd)>;

  // Listens in the home at `address` (port 0 picks one); nothing when the socket fails.
  static std::unique_ptr<ConnectionServer> start(const HomeLan& lan, const platform::net::SocketAddr& address,
                                                 int backlog, Serve serve);
  // A server at a port of its own that keeps every connection open, also past the client's end
  // of stream, until the client resets it or the server stops.
  static std::unique_ptr<ConnectionServer> holding(const HomeLan& lan);
  // Stops accepting, shuts every open connection down and joins every thread.
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  platform::net::SocketAddr address() const { return address_; }
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t closed() const { return closed_.load(); }
  // Whether every accepted connection has closed within `limit`.
  bool wait_all_closed(std::chrono::milliseconds limit) const;

 private:
  ConnectionServer(int listening_fd, Serve serve);
  void accept_loop();
  void run_connection(int fd);
  // Joins the threads of the connections that ended, so that their stacks go with them.
  void join_ended();

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  Serve serve_;
  platform::net::SocketAddr address_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_{0};
  std::mutex lock_;
  std::vector<std::thread> connections_;
  std::vector<std::thread::id> ended_;  // their threads are about to finish
  std::vector<int> open_;  // descriptors of live connections, shut down at the end
  std::thread thread_;
};

}  // namespace home_lan
