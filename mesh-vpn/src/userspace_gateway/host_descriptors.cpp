#include "userspace_gateway/host_descriptors.hpp"

#include <sys/resource.h>

#include <limits>

namespace mesh_vpn::userspace_gateway::host_descriptors {

namespace host_descriptors_detail {

std::uint64_t soft_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return limit.rlim_cur;
}

constexpr fair_share::GateOptions DESCRIPTOR_GATE{
    .refused_line = "device flows hold every descriptor they may; flow refused",
    .recalled_line = "device holds more than its fair share of descriptors while another waits; it gives one back",
    .replaced_line = "device flows hold their fair share of descriptors; its UDP session idle longest that is not a "
                     "live two-way exchange ends for its new flow",
    .waited_line = "device waited in vain for a descriptor that other devices hold; its new flow ends",
};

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

DescriptorGate::DescriptorGate(std::size_t descriptors)
    : fair_share::Gate(descriptors, host_descriptors_detail::DESCRIPTOR_GATE) {}

DescriptorGate flow_descriptors() {
  static const DescriptorGate gate(
      static_cast<std::size_t>(flow_share(host_descriptors_detail::soft_limit())));
  return gate;
}

}  // namespace mesh_vpn::userspace_gateway::host_descriptors
