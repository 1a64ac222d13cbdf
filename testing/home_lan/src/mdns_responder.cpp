#include "home_lan/mdns_responder.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/net/sockaddr.hpp"

namespace home_lan {

namespace mdns_responder_detail {

constexpr std::uint16_t MDNS_PORT = 5353;

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

bool reuse_address(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// lan0's index, read through a socket of the home (an interface ioctl answers for the
// socket's namespace).
int home_link_index(int home_socket) {
  ifreq request{};
  std::strncpy(request.ifr_name, "lan0", IFNAMSIZ - 1);
  if (::ioctl(home_socket, SIOCGIFINDEX, &request) != 0) return -1;
  return request.ifr_ifindex;
}

}  // namespace mdns_responder_detail

std::expected<std::unique_ptr<ScriptedMdnsResponder>, std::string> ScriptedMdnsResponder::start(const HomeLan& lan,
                                                                                                MdnsScript script) {
  using namespace mdns_responder_detail;
  std::unique_ptr<ScriptedMdnsResponder> responder(new ScriptedMdnsResponder(lan, std::move(script)));
  const int v4 = lan.open_home_socket(AF_INET, SOCK_DGRAM);
  responder->listeners_[0] = v4;
  if (v4 < 0) return std::unexpected(failed("IPv4 socket"));
  const int v6 = lan.open_home_socket(AF_INET6, SOCK_DGRAM);
  responder->listeners_[1] = v6;
  if (v6 < 0) return std::unexpected(failed("IPv6 socket"));
  const int link = home_link_index(v4);
  if (link <= 0) return std::unexpected(failed("lan0 index"));

  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = htons(MDNS_PORT);
  ip_mreqn group4{};
  group4.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
  group4.imr_ifindex = link;
  if (!reuse_address(v4) || ::bind(v4, reinterpret_cast<const sockaddr*>(&any4), sizeof any4) != 0 ||
      ::setsockopt(v4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group4, sizeof group4) != 0) {
    return std::unexpected(failed("IPv4 listener"));
  }
  const int on = 1;
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(MDNS_PORT);
  ipv6_mreq group6{};
  const std::uint8_t ff02_fb[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
  std::memcpy(&group6.ipv6mr_multiaddr, ff02_fb, 16);
  group6.ipv6mr_interface = static_cast<unsigned>(link);
  if (::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 || !reuse_address(v6) ||
      ::bind(v6, reinterpret_cast<const sockaddr*>(&any6), sizeof any6) != 0 ||
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group6, sizeof group6) != 0) {
    return std::unexpected(failed("IPv6 listener"));
  }
  if (::pipe2(responder->stop_, O_CLOEXEC) != 0) return std::unexpected(failed("pipe"));
  responder->thread_ = std::thread([raw = responder.get()] { raw->serve(); });
  return responder;
}

ScriptedMdnsResponder::~ScriptedMdnsResponder() {
  if (thread_.joinable()) {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
  }
  for (const int fd : listeners_) {
    if (fd >= 0) ::close(fd);
  }
  for (const auto& [key, fd] : senders_) ::close(fd);
}

std::vector<MdnsQuestionSeen> ScriptedMdnsResponder::questions() const {
  std::lock_guard guard(lock_);
  return questions_;
}

bool ScriptedMdnsResponder::wait_for_questions(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, limit, [&] { return questions_.size() >= count; });
}

std::size_t ScriptedMdnsResponder::sent() const {
  std::lock_guard guard(lock_);
  return sent_;
}

int ScriptedMdnsResponder::sender(const std::string& via_interface, const platform::net::SocketAddr& source) {
  using namespace mdns_responder_detail;
  const auto key = std::make_tuple(via_interface, source);
  if (const auto found = senders_.find(key); found != senders_.end()) return found->second;
  const int fd = lan_.open_home_socket(source.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM);
  if (fd < 0) return -1;
  const auto local = platform::net::to_native(source);
  // Pinned to another link, a datagram for an address with no route there is sent on it as
  // if the address were on that link.
  const bool pinned = via_interface.empty() || ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, via_interface.c_str(),
                                                            static_cast<socklen_t>(via_interface.size())) == 0;
  if (!pinned || !reuse_address(fd) || ::bind(fd, local.get(), local.length) != 0) {
    ::close(fd);
    return -1;
  }
  senders_.emplace(key, fd);
  return fd;
}

void ScriptedMdnsResponder::reply(const MdnsReply& reply, const sockaddr_storage& to, socklen_t to_length) {
  const bool v4 = to.ss_family == AF_INET;
  const platform::net::IpAddr any = v4 ? platform::net::IpAddr() : platform::net::IpAddr::v6(platform::net::V6Octets{});
  const int fd = sender(reply.via_interface, {reply.source.value_or(any), reply.source_port});
  if (fd < 0) return;
  // The asker's own address, with its scope when it is link-local.
  if (::sendto(fd, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_length) < 0) {
    return;
  }
  std::lock_guard guard(lock_);
  ++sent_;
}

void ScriptedMdnsResponder::serve() {
  WireBytes buffer(65536);
  for (;;) {
    pollfd ready[3] = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0 && errno != EINTR) return;
    if (ready[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((ready[i].revents & POLLIN) == 0) continue;
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n =
          ::recvfrom(listeners_[i], buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      const auto asker = platform::net::from_native(*reinterpret_cast<sockaddr*>(&from));
      if (n < 0 || !asker) continue;
      MdnsQuestionSeen seen{WireBytes(buffer.begin(), buffer.begin() + n), *asker};
      {
        std::lock_guard guard(lock_);
        questions_.push_back(seen);
      }
      arrived_.notify_all();
      for (const MdnsReply& r : script_(seen)) reply(r, from, from_length);
    }
  }
}

}  // namespace home_lan
