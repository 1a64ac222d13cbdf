#include "home_lan/connection_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/sockaddr.hpp"

namespace home_lan {

std::unique_ptr<ConnectionServer> ConnectionServer::start(const HomeLan& lan, const platform::net::SocketAddr& address,
                                                          int backlog, Serve serve) {
  const int fd = lan.open_home_socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto native = platform::net::to_native(address);
  if (::bind(fd, native.get(), native.length) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ConnectionServer>(new ConnectionServer(fd, std::move(serve)));
}

std::unique_ptr<ConnectionServer> ConnectionServer::holding(const HomeLan& lan) {
  return start(lan, {lan.lan_ipv4(), 0}, 1024, [](int fd) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    pollfd gone{fd, 0, 0};
    (void)::poll(&gone, 1, -1);  // a reset or the server's shut-down
  });
}

ConnectionServer::ConnectionServer(int listening_fd, Serve serve) : fd_(listening_fd), serve_(std::move(serve)) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    if (const auto address = platform::net::from_native(*reinterpret_cast<sockaddr*>(&local))) address_ = *address;
  }
  (void)::pipe2(stop_, O_CLOEXEC);
  thread_ = std::thread([this] { accept_loop(); });
}

ConnectionServer::~ConnectionServer() {
  ::close(stop_[1]);
  thread_.join();
  {
    std::lock_guard guard(lock_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& connection : connections_) connection.join();
  ::close(stop_[0]);
  ::close(fd_);
}

bool ConnectionServer::wait_all_closed(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (closed_.load() < accepted_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ConnectionServer::accept_loop() {
  for (;;) {
    pollfd ready[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
    if (ready[0].revents != 0) return;
    if ((ready[1].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    join_ended();
    accepted_.fetch_add(1);
    std::lock_guard guard(lock_);
    open_.push_back(connection);
    connections_.emplace_back([this, connection] { run_connection(connection); });
  }
}

void ConnectionServer::run_connection(int fd) {
  serve_(fd);
  {
    std::lock_guard guard(lock_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
  ::close(fd);
  closed_.fetch_add(1);
  std::lock_guard guard(lock_);
  ended_.push_back(std::this_thread::get_id());
}

void ConnectionServer::join_ended() {
  std::vector<std::thread> ended;
  {
    std::lock_guard guard(lock_);
    for (const std::thread::id id : ended_) {
      const auto found = std::find_if(connections_.begin(), connections_.end(),
                                      [id](const std::thread& thread) { return thread.get_id() == id; });
      if (found == connections_.end()) continue;
      ended.push_back(std::move(*found));
      connections_.erase(found);
    }
    ended_.clear();
  }
  for (std::thread& thread : ended) thread.join();
}

}  // namespace home_lan
