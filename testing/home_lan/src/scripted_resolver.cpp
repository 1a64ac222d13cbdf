#include "home_lan/scripted_resolver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/net/sockaddr.hpp"

namespace home_lan {

int bind_udp(const platform::net::SocketAddr& address) {
  const auto native = platform::net::to_native(address);
  const int fd = ::socket(native.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, native.get(), native.length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

WireBytes reply_to(std::span<const std::uint8_t> query, std::uint16_t extra_flags) {
  WireHeader header;
  const std::size_t end = wire_first_question_end(query);
  if (!read_wire_header(query, header) || end == 0) return {};
  WireBytes out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  const auto flags = static_cast<std::uint16_t>(header.flags | WIRE_QR | extra_flags);
  out[2] = static_cast<std::uint8_t>(flags >> 8);
  out[3] = static_cast<std::uint8_t>(flags);
  std::fill(out.begin() + 4, out.begin() + 12, 0);
  out[5] = 1;
  return out;
}

ScriptedUdpResolver::ScriptedUdpResolver(int bound_fd, ResolverScript script)
    : fd_(bound_fd), script_(std::move(script)) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    if (const auto address = platform::net::from_native(*reinterpret_cast<sockaddr*>(&local))) address_ = *address;
  }
  (void)::pipe2(stop_, O_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

ScriptedUdpResolver::~ScriptedUdpResolver() {
  ::close(stop_[1]);
  thread_.join();
  ::close(stop_[0]);
  ::close(fd_);
}

std::vector<WireBytes> ScriptedUdpResolver::queries() const {
  std::lock_guard guard(lock_);
  return queries_;
}

std::vector<platform::net::SocketAddr> ScriptedUdpResolver::senders() const {
  std::lock_guard guard(lock_);
  return senders_;
}

std::size_t ScriptedUdpResolver::sent() const {
  std::lock_guard guard(lock_);
  return sent_;
}

bool ScriptedUdpResolver::wait_for_queries(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, limit, [&] { return queries_.size() >= count; });
}

void ScriptedUdpResolver::serve() {
  using Clock = std::chrono::steady_clock;
  // What is still to be sent, in the order due; a delay holds back only its own query's
  // later datagrams, never another query's.
  struct Scheduled {
    Clock::time_point due;
    sockaddr_storage to;
    socklen_t to_length;
    WireBytes bytes;
  };
  std::vector<Scheduled> outgoing;
  WireBytes buffer(65536);
  for (;;) {
    const auto now = Clock::now();
    std::stable_sort(outgoing.begin(), outgoing.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
    std::size_t sent_now = 0;
    while (sent_now < outgoing.size() && outgoing[sent_now].due <= now) {
      const Scheduled& datagram = outgoing[sent_now++];
      (void)::sendto(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&datagram.to), datagram.to_length);
      std::lock_guard guard(lock_);
      ++sent_;
    }
    outgoing.erase(outgoing.begin(), outgoing.begin() + static_cast<std::ptrdiff_t>(sent_now));
    int wait = -1;
    if (!outgoing.empty()) {
      wait = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(outgoing.front().due - Clock::now()).count()));
    }
    pollfd ready[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(ready, 2, wait) < 0 && errno != EINTR) return;
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLIN) == 0) continue;
    Scheduled reply{};
    reply.to_length = sizeof reply.to;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&reply.to), &reply.to_length);
    if (n < 0) continue;
    const WireBytes query(buffer.begin(), buffer.begin() + n);
    std::size_t index = 0;
    {
      std::lock_guard guard(lock_);
      index = queries_.size();
      queries_.push_back(query);
      senders_.push_back(platform::net::from_native(*reinterpret_cast<sockaddr*>(&reply.to)).value_or(platform::net::SocketAddr{}));
    }
    arrived_.notify_all();
    auto due = Clock::now();
    for (const auto& datagram : script_(query, index)) {
      due += datagram.delay;
      reply.due = due;
      reply.bytes = datagram.bytes;
      outgoing.push_back(reply);
    }
  }
}

}  // namespace home_lan
