#include "userspace_gateway/home_mdns/sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mesh_vpn::userspace_gateway::home_mdns {

namespace mdns_sockets_detail {

// Closes the descriptor unless it was handed on.
class OwnedSocket {
 public:
  explicit OwnedSocket(int fd) noexcept : fd_(fd) {}
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

template <class Value>
bool set_option(int fd, int level, int name, const Value& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Pins every datagram in and out to the interface (Linux 5.0).
bool bind_to_interface(int fd, std::uint32_t index) {
  const int value = static_cast<int>(index);
  return set_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX, value);
}

}  // namespace mdns_sockets_detail

std::expected<platform::runtime::AsyncFd, std::error_code> bind_ipv4(platform::net::IpAddr address,
                                                                     const home_setup::HomeMdnsInterface& interface) {
  using namespace mdns_sockets_detail;
  if (!address.is_v4()) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  OwnedSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (socket.get() < 0) return std::unexpected(last_error());
  in_addr source{};
  std::memcpy(&source, address.bytes().data(), sizeof source);
  if (!bind_to_interface(socket.get(), interface.index) ||
      !set_option(socket.get(), IPPROTO_IP, IP_MULTICAST_IF, source) ||
      !set_option(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, MDNS_MULTICAST_HOPS)) {
    return std::unexpected(last_error());
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = source;
  local.sin_port = 0;  // ephemeral: a one-shot query, never from 5353
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(last_error());
  }
  return platform::runtime::AsyncFd::adopt(socket.release());
}

std::expected<platform::runtime::AsyncFd, std::error_code> bind_ipv6(const home_setup::ScopedIpv6Address& address,
                                                                     const home_setup::HomeMdnsInterface& interface) {
  using namespace mdns_sockets_detail;
  if (!address.address.is_v6()) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  OwnedSocket socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (socket.get() < 0) return std::unexpected(last_error());
  const int v6_only = 1;
  // The outgoing interface is the address's scope, which names the link it belongs to.
  const int scope = static_cast<int>(address.scope_id);
  if (!bind_to_interface(socket.get(), interface.index) || !set_option(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, v6_only) ||
      !set_option(socket.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, scope) ||
      !set_option(socket.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, MDNS_MULTICAST_HOPS)) {
    return std::unexpected(last_error());
  }
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  std::memcpy(&local.sin6_addr, address.address.bytes().data(), sizeof local.sin6_addr);
  local.sin6_port = htons(address.port);
  local.sin6_flowinfo = htonl(address.flow_label);
  local.sin6_scope_id = address.scope_id;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(last_error());
  }
  return platform::runtime::AsyncFd::adopt(socket.release());
}

}  // namespace mesh_vpn::userspace_gateway::home_mdns
