#pragma once
// A plain HTTP/1.1 server inside the test home network that answers every GET with one file
// (sent with sendfile, then the connection closes) and anything else with 405. One thread
// per connection, as the echo server; the counts let a test see that every connection ended.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "home_lan/home_lan.hpp"
#include "platform/net/ip.hpp"

namespace home_lan {

class HttpFileServer {
 public:
  // Listens in the home at `address` (port 0 picks one) and serves `file`; nothing when the
  // socket fails.
  static std::unique_ptr<HttpFileServer> start(const HomeLan& lan, const platform::net::SocketAddr& address,
                                               std::filesystem::path file);
  ~HttpFileServer();
  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  platform::net::SocketAddr address() const { return address_; }
  std::size_t accepted() const { return accepted_.load(); }
  // Whether every accepted connection has closed within `limit`.
  bool wait_all_closed(std::chrono::milliseconds limit) const;

 private:
  HttpFileServer(int listening_fd, std::filesystem::path file);
  void serve();
  void answer(int fd);

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::filesystem::path file_;
  platform::net::SocketAddr address_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_{0};
  std::mutex lock_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;  // descriptors of live connections, shut down at the end
  std::thread thread_;
};

}  // namespace home_lan
