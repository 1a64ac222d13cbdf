/*
 * Prepares a UDP descriptor for the send and receive code and records what the kernel agreed to.
 * configure checks the socket's kind, switches on the reports of ECN field and local address, asks
 * for unfragmented sending and probes the two offloads. The reports are required, so a refusal
 * there is an error; the rest is optional and only shapes the resulting state.
 */
#include "veltra/udp/socket_state.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>

namespace veltra::udp {

namespace socket_state_detail {

// Reads errno, so it must be called before anything else can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The IPv4 options; on a dual-stack socket they govern its IPv4 traffic.
std::expected<bool, std::error_code> configure_ipv4(int fd) {
  // Receive reports are mandatory and fail the call, whereas a refused probe mode below is only
  // answered as false. That mode sets the don't-fragment bit and ignores the kernel's path MTU
  // estimate.
  if (!set_int(fd, IPPROTO_IP, IP_RECVTOS, 1) || !set_int(fd, IPPROTO_IP, IP_PKTINFO, 1)) {
    return std::unexpected(last_error());
  }
  return set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
}

}  // namespace socket_state_detail

// Does not take ownership: on failure the descriptor stays open, with the options set so far still
// in place, and closing it is up to the caller.
std::expected<UdpSocketState, std::error_code> UdpSocketState::configure(int fd, Offload offload) {
  using socket_state_detail::last_error;
  using socket_state_detail::set_int;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::unexpected(last_error());
  int type = 0;
  socklen_t type_length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0) return std::unexpected(last_error());
  if (type != SOCK_DGRAM || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  }

  const bool ipv6 = local.ss_family == AF_INET6;
  bool dont_fragment = true;
  if (ipv6) {
    if (!set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1) || !set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) {
      return std::unexpected(last_error());
    }
    dont_fragment = set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
    int v6_only = 0;
    socklen_t v6_only_length = sizeof v6_only;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &v6_only_length) != 0) {
      return std::unexpected(last_error());
    }
    // A dual-stack socket also carries IPv4, which has its own options. Both families must refuse
    // fragmentation: if IPv6 accepts the probe mode and IPv4 does not, may_fragment comes out
    // true.
    if (v6_only == 0) {
      const auto v4 = socket_state_detail::configure_ipv4(fd);
      if (!v4) return std::unexpected(v4.error());
      dont_fragment = dont_fragment && *v4;
    }
  } else {
    const auto v4 = socket_state_detail::configure_ipv4(fd);
    if (!v4) return std::unexpected(v4.error());
    dont_fragment = *v4;
  }

  int segment = 0;
  socklen_t segment_length = sizeof segment;
  // Reading the option only shows that the kernel knows it; a device may still fail, and send then
  // clears gso_ on EIO. Receive coalescing has to be switched on instead. An offload the caller
  // declined is not touched.
  const bool gso = offload.segmentation && ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_length) == 0;
  const bool gro = offload.receive_coalescing && set_int(fd, SOL_UDP, UDP_GRO, 1);
  return UdpSocketState(ipv6, gso, gro, !dont_fragment);
}

// Written out because the atomic gso_ cannot be copied implicitly. The copy takes its current
// value, and afterwards each object clears its own flag.
UdpSocketState::UdpSocketState(const UdpSocketState& other) noexcept
    : ipv6_(other.ipv6_), gso_(other.gso_.load()), gro_(other.gro_), may_fragment_(other.may_fragment_) {}

std::string UdpSocketState::debug_string() const {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  return std::string("UdpSocketState { ipv6: ") + flag(ipv6_) +
         ", max_transmit_segments: " + std::to_string(max_transmit_segments()) +
         ", max_receive_segments: " + std::to_string(max_receive_segments()) + ", may_fragment: " + flag(may_fragment_) +
         " }";
}

}  // namespace veltra::udp
