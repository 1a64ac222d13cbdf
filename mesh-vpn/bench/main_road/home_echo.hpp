#pragma once
// The home's UDP echo for every tunnel's address, on one thread whose CPU is counted apart
// (it stands for a server in the home, not for any tunnel), and the device's echo client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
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
      const int fd = lan.open_home_socket(AF_INET, SOCK_DGRAM);
      const sockaddr_in at = address_of(address, ECHO_PORT);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) give_up("echo at " + address);
      fds_.push_back(fd);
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
    for (const int fd : fds_) ::close(fd);
  }
  HomeEcho(const HomeEcho&) = delete;
  HomeEcho& operator=(const HomeEcho&) = delete;

 private:
  void serve() {
    std::vector<pollfd> waits;
    for (const int fd : fds_) waits.push_back({fd, POLLIN, 0});
    waits.push_back({stop_[0], POLLIN, 0});
    char buffer[2048];
    for (;;) {
      if (::poll(waits.data(), waits.size(), -1) < 0 || waits.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(waits[i].fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got > 0) {
          ::sendto(waits[i].fd, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&from),
                   length);
        }
      }
    }
  }

  std::vector<int> fds_;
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

// ECHOES_PER_SECOND small datagrams from `device_fd` (connected to an echo) for `seconds`,
// each waiting for its answer up to a second.
inline EchoTimes echo_from(int device_fd, double seconds) {
  using Clock = std::chrono::steady_clock;
  EchoTimes times;
  const int count = std::max(1, static_cast<int>(seconds * ECHOES_PER_SECOND));
  const auto spacing = std::chrono::microseconds(1'000'000 / ECHOES_PER_SECOND);
  char buffer[64];
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += spacing;
    const std::string message = "echo " + std::to_string(i);
    const auto start = Clock::now();
    ++times.sent;
    if (::send(device_fd, message.data(), message.size(), 0) < 0) continue;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(start + std::chrono::seconds(1) - Clock::now()).count();
      pollfd readable{device_fd, POLLIN, 0};
      if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t got = ::recv(device_fd, buffer, sizeof buffer, 0);
      if (got == static_cast<ssize_t>(message.size()) && std::string(buffer, message.size()) == message) {
        times.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        break;
      }
    }
    if (Clock::now() > next) next = Clock::now();
  }
  std::sort(times.micros.begin(), times.micros.end());
  return times;
}

}  // namespace main_road_bench
