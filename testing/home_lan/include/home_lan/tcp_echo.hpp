#pragma once
// A TCP echo server inside the test home network: every byte a connection sends comes back
// on it, and the connection is closed once the peer has closed its side. One thread per
// connection, so a slow reader holds up nobody else; the counts let a test see that every
// connection the gateway opened has ended.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "home_lan/home_lan.hpp"
#include "platform/net/ip.hpp"

namespace home_lan {

class TcpEcho {
 public:
  // Listens in the home at `address` (port 0 picks one); nothing when the socket fails.
  static std::unique_ptr<TcpEcho> start(const HomeLan& lan, const platform::net::SocketAddr& address);
  ~TcpEcho();
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;

  platform::net::SocketAddr address() const { return address_; }
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t closed() const { return closed_.load(); }
  // Whether every accepted connection has closed within `limit`.
  bool wait_all_closed(std::chrono::milliseconds limit) const;

 private:
  explicit TcpEcho(int listening_fd);
  void serve();
  void echo(int fd);

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  platform::net::SocketAddr address_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_{0};
  std::mutex lock_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;  // descriptors of live connections, shut down at the end
  std::thread thread_;
};

}  // namespace home_lan
