#include "home_lan/http_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/net/sockaddr.hpp"

namespace home_lan {

namespace http_file_detail {

constexpr std::size_t REQUEST_LIMIT = 8192;

bool send_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t sent = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace http_file_detail

std::unique_ptr<HttpFileServer> HttpFileServer::start(const HomeLan& lan, const platform::net::SocketAddr& address,
                                                      std::filesystem::path file) {
  const int fd = lan.open_home_socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto native = platform::net::to_native(address);
  if (::bind(fd, native.get(), native.length) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<HttpFileServer>(new HttpFileServer(fd, std::move(file)));
}

HttpFileServer::HttpFileServer(int listening_fd, std::filesystem::path file)
    : fd_(listening_fd), file_(std::move(file)) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    if (const auto address = platform::net::from_native(*reinterpret_cast<sockaddr*>(&local))) address_ = *address;
  }
  (void)::pipe2(stop_, O_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

HttpFileServer::~HttpFileServer() {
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

bool HttpFileServer::wait_all_closed(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (closed_.load() < accepted_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void HttpFileServer::serve() {
  for (;;) {
    pollfd ready[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
    if (ready[0].revents != 0) return;
    if ((ready[1].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    accepted_.fetch_add(1);
    std::lock_guard guard(lock_);
    open_.push_back(connection);
    connections_.emplace_back([this, connection] { answer(connection); });
  }
}

void HttpFileServer::answer(int fd) {
  using namespace http_file_detail;
  // The request head, up to its blank line; its body (none for GET) is never read.
  std::string request;
  char chunk[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < REQUEST_LIMIT) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (request.find("\r\n\r\n") == std::string::npos) {
    // Nothing to answer: the peer went away or sent no complete head.
  } else if (!request.starts_with("GET ")) {
    (void)send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (file < 0 || ::fstat(file, &status) != 0) {
    (void)send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(status.st_size) + "\r\nConnection: close\r\n\r\n")) {
    off_t offset = 0;
    while (offset < status.st_size) {
      const ssize_t sent = ::sendfile(fd, file, &offset, static_cast<std::size_t>(status.st_size - offset));
      if (sent <= 0) break;
    }
  }
  if (file >= 0) ::close(file);
  ::shutdown(fd, SHUT_WR);
  // Wait for the client's close, so the response is never cut short by a reset.
  while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
  {
    std::lock_guard guard(lock_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
  ::close(fd);
  closed_.fetch_add(1);
}

}  // namespace home_lan
