#pragma once
// A socket address in the kernel's form, and back. An address keeps its family: an IPv4
// address goes as sockaddr_in, never IPv4-mapped (a dual-stack socket maps it itself).

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "platform/net/ip.hpp"

namespace platform::net {

struct NativeSocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

NativeSocketAddr to_native(const SocketAddr& address);
// An AF_INET or AF_INET6 address (an IPv6 scope and flow label are dropped); nothing for any
// other family.
std::optional<SocketAddr> from_native(const sockaddr& address);

}  // namespace platform::net
