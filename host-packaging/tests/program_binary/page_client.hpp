#pragma once
// The administration page on the loopback port as a browser on this computer reaches it:
// one request over a socket of its own, read to its end, and the local session the page
// opens where administration without a password is allowed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace host_binary_test {

// The administration port's address on IPv4 loopback, or on [::1] for AF_INET6.
struct LoopbackAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  explicit LoopbackAddress(int family) {
    if (family == AF_INET6) {
      auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
      ipv6->sin6_family = AF_INET6;
      ipv6->sin6_port = htons(58443);
      ipv6->sin6_addr = in6addr_loopback;
      length = sizeof *ipv6;
    } else {
      auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
      ipv4->sin_family = AF_INET;
      ipv4->sin_port = htons(58443);
      ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *ipv4;
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A listener on the administration port, as another server would hold it (address reuse
// on, so the host's closed connections waiting out TIME_WAIT do not count).
inline int hold_administration_port(int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const LoopbackAddress address(family);
  if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer to one request over loopback to the administration port, read to its end.
inline std::string ask_administration(const std::string& request, int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const LoopbackAddress address(family);
  std::string answer;
  if (::connect(fd, address.get(), address.length) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// An answer split into its status, one header and its body.
struct Answer {
  std::string raw;
  unsigned status() const { return raw.size() > 12 ? static_cast<unsigned>(std::stoul(raw.substr(9, 3))) : 0; }
  std::string header(std::string_view name) const {
    const auto at = raw.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + 4 + name.size();
    return raw.substr(start, raw.find("\r\n", start) - start);
  }
  nlohmann::json body() const {
    const auto at = raw.find("\r\n\r\n");
    return nlohmann::json::parse(at == std::string::npos ? std::string() : raw.substr(at + 4), nullptr, false);
  }
};

// One request as the page sends it: same-origin, with the session's cookie and CSRF token.
inline Answer ask_signed_in(std::string_view method, std::string_view path, const std::string& cookie,
                            const std::string& csrf = {}, const std::string& body = {}) {
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nOrigin: http://127.0.0.1:58443\r\nConnection: close\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  if (!csrf.empty()) request += "X-Vantorel-Csrf: " + csrf + "\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Answer{ask_administration(request)};
}

// A local session as the page opens it when administration without a password is allowed:
// its cookie and the CSRF token its answer hands the page.
inline std::pair<std::string, std::string> open_local_session() {
  const Answer session = ask_signed_in("POST", "/api/local-session", {});
  const std::string set_cookie = session.header("Set-Cookie");
  if (session.status() != 204) return {};
  return {set_cookie.substr(0, set_cookie.find(';')), session.header("x-vantorel-csrf")};
}

}  // namespace host_binary_test
