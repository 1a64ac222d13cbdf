#include "home_lan/scripted_tcp_resolver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <list>

#include "platform/net/sockaddr.hpp"

namespace home_lan {

namespace scripted_tcp_detail {

using Clock = std::chrono::steady_clock;

struct Scheduled {
  TcpStep step;
  Clock::time_point due;
};

}  // namespace scripted_tcp_detail

struct ScriptedTcpResolver::Connection {
  int fd = -1;
  std::size_t number = 0;
  WireBytes received;
  std::deque<scripted_tcp_detail::Scheduled> outgoing;
  bool closing = false;  // once the steps due are written
};

WireBytes framed(std::span<const std::uint8_t> message) {
  WireBytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

int listen_tcp(const platform::net::SocketAddr& address) {
  const auto native = platform::net::to_native(address);
  const int fd = ::socket(native.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, native.get(), native.length) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

ScriptedTcpResolver::ScriptedTcpResolver(int listening_fd, TcpResolverScript script)
    : fd_(listening_fd), script_(std::move(script)) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    if (const auto address = platform::net::from_native(*reinterpret_cast<sockaddr*>(&local)))
      address_ = *address;
  }
  (void)::pipe2(stop_, O_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

ScriptedTcpResolver::~ScriptedTcpResolver() {
  ::close(stop_[1]);
  thread_.join();
  ::close(stop_[0]);
  ::close(fd_);
}

std::vector<TcpQuerySeen> ScriptedTcpResolver::queries() const {
  std::lock_guard guard(lock_);
  return queries_;
}

bool ScriptedTcpResolver::wait_for_queries(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, limit, [&] { return queries_.size() >= count; });
}

std::size_t ScriptedTcpResolver::connections() const {
  std::lock_guard guard(lock_);
  return connections_;
}

std::size_t ScriptedTcpResolver::closed_connections() const {
  std::lock_guard guard(lock_);
  return closed_;
}

void ScriptedTcpResolver::serve() {
  using namespace scripted_tcp_detail;
  std::list<Connection> open;
  std::uint8_t buffer[65536];
  for (;;) {
    // Steps that are due go out first; a connection whose steps are written and that is
    // closing goes.
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = open.begin(); it != open.end();) {
      while (!it->outgoing.empty() && it->outgoing.front().due <= now) {
        const TcpStep step = std::move(it->outgoing.front().step);
        it->outgoing.pop_front();
        if (!step.bytes.empty()) (void)::send(it->fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        if (step.close_after) {
          it->closing = true;
          it->outgoing.clear();
          if (step.reset) {
            const linger abort{1, 0};  // a close with no lingering sends a reset
            (void)::setsockopt(it->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          }
        }
      }
      if (it->closing && it->outgoing.empty()) {
        ::close(it->fd);
        it = open.erase(it);
        std::lock_guard guard(lock_);
        ++closed_;
        continue;
      }
      if (!it->outgoing.empty() && (!next || it->outgoing.front().due < *next))
        next = it->outgoing.front().due;
      ++it;
    }
    std::vector<pollfd> ready{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    for (const Connection& connection : open) ready.push_back({connection.fd, POLLIN, 0});
    int wait = -1;
    if (next) {
      wait = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count()));
    }
    if (::poll(ready.data(), ready.size(), wait) < 0 && errno != EINTR) return;
    if (ready[0].revents != 0) {
      for (const Connection& connection : open) ::close(connection.fd);
      return;
    }
    std::size_t index = 2;
    for (auto it = open.begin(); it != open.end(); ++index) {
      if ((ready[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || it->closing) {
        ++it;
        continue;
      }
      const ssize_t n = ::recv(it->fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(it->fd);
        it = open.erase(it);
        std::lock_guard guard(lock_);
        ++closed_;
        continue;
      }
      it->received.insert(it->received.end(), buffer, buffer + n);
      // Every whole frame read is one query for the script.
      while (it->received.size() >= 2) {
        const std::size_t length = (std::size_t{it->received[0]} << 8) | it->received[1];
        if (it->received.size() < 2 + length) break;
        TcpQuerySeen seen{WireBytes(it->received.begin() + 2,
                                    it->received.begin() + 2 + static_cast<std::ptrdiff_t>(length)),
                          it->number, 0};
        it->received.erase(it->received.begin(),
                           it->received.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        {
          std::lock_guard guard(lock_);
          seen.index = queries_.size();
          queries_.push_back(seen);
        }
        arrived_.notify_all();
        auto due = it->outgoing.empty() ? Clock::now() : it->outgoing.back().due;
        for (TcpStep& step : script_(seen)) {
          due += step.delay;
          it->outgoing.push_back(Scheduled{std::move(step), due});
        }
      }
      ++it;
    }
    // After the reads: `ready` holds no entry for a connection accepted now.
    if ((ready[1].revents & POLLIN) != 0) {
      const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        std::lock_guard guard(lock_);
        open.push_back(Connection{accepted, connections_++, {}, {}, false});
      }
    }
  }
}

}  // namespace home_lan
