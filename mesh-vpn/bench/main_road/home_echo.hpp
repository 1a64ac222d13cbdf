#pragma once
// The home's UDP and TCP echo for every tunnel's address, on one thread whose CPU is counted
// apart (it stands for a server in the home, not for any tunnel), and the device's echo client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "home_lan/home_lan.hpp"
#include "settings.hpp"

namespace main_road_bench {

constexpr std::uint16_t ECHO_PORT = 7007;
constexpr int ECHOES_PER_SECOND = 100;

inline sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  return to;
}

class HomeEcho {
 public:
  HomeEcho(const home_lan::HomeLan& lan, const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
      const sockaddr_in at = address_of(address, ECHO_PORT);
      const int fd = lan.open_home_socket(AF_INET, SOCK_DGRAM);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) give_up("echo at " + address);
      datagram_fds_.push_back(fd);
      const int listener = lan.open_home_socket(AF_INET, SOCK_STREAM);
      const int on = 1;
      if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
          ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
          ::listen(listener, 16) != 0) {
        give_up("TCP echo at " + address);
      }
      listener_fds_.push_back(listener);
    }
    if (::pipe(stop_) != 0) give_up("echo pipe");
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "bench-echo");
      serve();
    });
  }
  ~HomeEcho() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    for (const int fd : datagram_fds_) ::close(fd);
    for (const int fd : listener_fds_) ::close(fd);
  }
  HomeEcho(const HomeEcho&) = delete;
  HomeEcho& operator=(const HomeEcho&) = delete;

 private:
  // The stop pipe, the datagram sockets, the listeners, and then the connections accepted.
  void serve() {
    std::vector<pollfd> waits{{stop_[0], POLLIN, 0}};
    for (const int fd : datagram_fds_) waits.push_back({fd, POLLIN, 0});
    for (const int fd : listener_fds_) waits.push_back({fd, POLLIN, 0});
    const std::size_t first_listener = 1 + datagram_fds_.size();
    const std::size_t first_connection = first_listener + listener_fds_.size();
    char buffer[2048];
    while (::poll(waits.data(), waits.size(), -1) >= 0 && waits[0].revents == 0) {
      for (std::size_t i = waits.size(); i-- > 1;) {
        if (waits[i].revents == 0) continue;
        if (i < first_listener) {
          sockaddr_storage from{};
          socklen_t length = sizeof from;
          const ssize_t got = ::recvfrom(waits[i].fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &length);
          if (got > 0) {
            ::sendto(waits[i].fd, buffer, static_cast<std::size_t>(got), 0,
                     reinterpret_cast<const sockaddr*>(&from), length);
          }
        } else if (i < first_connection) {
          const int connection = ::accept4(waits[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          const int on = 1;
          if (connection >= 0) {
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            waits.push_back({connection, POLLIN, 0});
          }
        } else {
          // The echoes are small and one at a time: what is read is written back whole.
          const ssize_t got = ::recv(waits[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (got > 0) {
            (void)::send(waits[i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(waits[i].fd);
            waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(i));
          }
        }
      }
    }
    for (std::size_t i = first_connection; i < waits.size(); ++i) ::close(waits[i].fd);
  }

  std::vector<int> datagram_fds_;
  std::vector<int> listener_fds_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

struct EchoTimes {
  int sent = 0;
  std::vector<double> micros;  // sorted, one per answered echo

  double percentile(double share) const {
    if (micros.empty()) return std::nan("");
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(share * static_cast<double>(micros.size())))];
  }
  double lost_percent() const {
    return sent == 0 ? std::nan("") : 100.0 * static_cast<double>(sent - static_cast<int>(micros.size())) / sent;
  }
};

// Whether `message` came back on `fd` by `deadline`: as one datagram (others, late answers of
// earlier echoes, are passed over), or whole on a byte stream (`stream`).
inline bool answered(int fd, const std::string& message, std::chrono::steady_clock::time_point deadline,
                     bool stream) {
  char buffer[64];
  std::string answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd readable{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return false;
    const std::size_t room = stream ? message.size() - answer.size() : sizeof buffer;
    const ssize_t got = ::recv(fd, buffer, room, 0);
    if (!stream) {
      if (got == static_cast<ssize_t>(message.size()) && std::string_view(buffer, message.size()) == message) {
        return true;
      }
      continue;
    }
    if (got <= 0) return false;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() == message.size()) return answer == message;
  }
}

// ECHOES_PER_SECOND small messages from `device_fd` (connected to an echo) for `seconds`, each
// waiting for its answer up to a second: datagrams, or over one TCP connection (`stream`),
// where an answer missing for a second ends the run.
inline EchoTimes echo_from(int device_fd, double seconds, bool stream = false) {
  using Clock = std::chrono::steady_clock;
  EchoTimes times;
  const int count = std::max(1, static_cast<int>(seconds * ECHOES_PER_SECOND));
  const auto spacing = std::chrono::microseconds(1'000'000 / ECHOES_PER_SECOND);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += spacing;
    const std::string message = "echo " + std::to_string(i);
    const auto start = Clock::now();
    ++times.sent;
    if (::send(device_fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) continue;
    if (answered(device_fd, message, start + std::chrono::seconds(1), stream)) {
      times.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    } else if (stream) {
      break;
    }
    if (Clock::now() > next) next = Clock::now();
  }
  std::sort(times.micros.begin(), times.micros.end());
  return times;
}

}  // namespace main_road_bench
