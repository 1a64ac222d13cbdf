#include "userspace_gateway/host_descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "platform/log.hpp"

namespace mesh_vpn::userspace_gateway::host_descriptors {

namespace host_descriptors_detail {

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";
constexpr auto LOG_INTERVAL = std::chrono::seconds(1);

std::uint64_t soft_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return limit.rlim_cur;
}

}  // namespace host_descriptors_detail

std::uint64_t raise_soft_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return host_descriptors_detail::soft_limit();
}

std::uint64_t flow_share(std::uint64_t soft_limit) noexcept {
  if (soft_limit >= 2 * RESERVED_DESCRIPTORS) return soft_limit - RESERVED_DESCRIPTORS;
  return soft_limit / 2;
}

platform::runtime::Semaphore flow_descriptors() {
  static const platform::runtime::Semaphore gate(static_cast<std::size_t>(std::min<std::uint64_t>(
      flow_share(host_descriptors_detail::soft_limit()), platform::runtime::Semaphore::MAX_PERMITS)));
  return gate;
}

std::optional<platform::runtime::SemaphorePermit> take_flow_descriptor(
    const platform::runtime::Semaphore& gate) {
  auto permit = gate.try_acquire();
  if (permit) return std::move(*permit);
  VLOG_RATE_LIMITED(
      platform::log::Level::Warn, host_descriptors_detail::LOG_INTERVAL, host_descriptors_detail::LOG_TARGET,
      "device flows hold every descriptor they may; flow refused", {"reserved", RESERVED_DESCRIPTORS});
  return std::nullopt;
}

}  // namespace mesh_vpn::userspace_gateway::host_descriptors
