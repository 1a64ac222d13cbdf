#include "userspace_gateway/ipv6_egress.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::userspace_gateway {

namespace ipv6_egress_detail {

namespace rt = platform::runtime;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";

rt::Task<void> monitor(rt::CancellationToken cancellation, std::shared_ptr<std::atomic<bool>> flag,
                       Ipv6EgressProbe probe) {
  // The first tick is at once and taken here: the first probe of the loop comes a period
  // after the start. A late tick is delivered once and the grid kept.
  rt::Interval ticks = rt::interval(IPV6_EGRESS_PROBE_PERIOD);
  (void)co_await ticks.tick();
  for (;;) {
    auto cancelled = cancellation.cancelled();
    auto tick = ticks.tick();
    auto event = co_await rt::select(std::move(cancelled), std::move(tick));
    if (event.index() == 0) co_return;
    const bool available = probe();
    if (flag->exchange(available) != available) {
      VLOG_INFO(LOG_TARGET, "gateway IPv6 egress changed", {"available", available});
    }
  }
}

bool system_probe() { return dns::ipv6_egress_available(); }

}  // namespace ipv6_egress_detail

namespace dns {

bool ipv6_egress_available() noexcept {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  bool available = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  if (available) {
    sockaddr_in6 documentation{};
    documentation.sin6_family = AF_INET6;
    documentation.sin6_port = htons(53);
    documentation.sin6_addr.s6_addr[0] = 0x20;
    documentation.sin6_addr.s6_addr[1] = 0x01;
    documentation.sin6_addr.s6_addr[2] = 0x0d;
    documentation.sin6_addr.s6_addr[3] = 0xb8;
    documentation.sin6_addr.s6_addr[15] = 0x01;
    available = ::connect(fd, reinterpret_cast<const sockaddr*>(&documentation), sizeof documentation) == 0;
  }
  ::close(fd);
  return available;
}

}  // namespace dns

std::shared_ptr<std::atomic<bool>> spawn_ipv6_egress_monitor(platform::runtime::CancellationToken cancellation,
                                                             Ipv6EgressProbe probe) {
  if (probe == nullptr) probe = ipv6_egress_detail::system_probe;
  const bool available = probe();
  auto flag = std::make_shared<std::atomic<bool>>(available);
  VLOG_INFO(ipv6_egress_detail::LOG_TARGET, "gateway IPv6 egress detected", {"available", available});
  (void)platform::runtime::spawn(ipv6_egress_detail::monitor(std::move(cancellation), flag, probe));
  return flag;
}

}  // namespace mesh_vpn::userspace_gateway
