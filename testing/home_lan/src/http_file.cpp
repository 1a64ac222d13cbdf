#include "home_lan/http_file.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

// One request of one connection.
void answer(const std::filesystem::path& served, int fd) {
  // The request head, up to its blank line; its body (none for GET) is never read.
  std::string request;
  char chunk[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < REQUEST_LIMIT) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  const int file = ::open(served.c_str(), O_RDONLY | O_CLOEXEC);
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
}

}  // namespace http_file_detail

std::unique_ptr<ConnectionServer> HttpFileServer::start(const HomeLan& lan, const platform::net::SocketAddr& address,
                                                        std::filesystem::path file) {
  return ConnectionServer::start(lan, address, 64,
                                 [file = std::move(file)](int fd) { http_file_detail::answer(file, fd); });
}

}  // namespace home_lan
