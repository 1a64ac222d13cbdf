/*
 * Decides whether a device may reach a destination through the gateway, by testing the address
 * against the fixed refused ranges of its own family.
 */
#include "userspace_gateway/egress_filter.hpp"

#include <array>
#include <span>

namespace mesh_vpn::userspace_gateway {

namespace egress_filter_detail {

using platform::net::IpAddr;
using platform::net::IpNet;

constexpr std::array<IpNet, 3> REFUSED_V4 = {
    IpNet(IpAddr::v4(127, 0, 0, 0), 8),
    IpNet(IpAddr::v4(0, 0, 0, 0), 8),
    IpNet(IpAddr::v4(10, 77, 0, 0), 24),
};

constexpr std::array<IpNet, 4> REFUSED_V6 = {
    IpNet(IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1}), 128),
    IpNet(IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 0}), 128),
    IpNet(IpAddr::v6_groups({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0}), 104),
    IpNet(IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 0}), 64),
};

}  // namespace egress_filter_detail

bool egress_destination_refused(const platform::net::IpAddr& destination) noexcept {
  const auto& ranges = destination.is_v4() ? std::span<const platform::net::IpNet>(egress_filter_detail::REFUSED_V4)
                                           : std::span<const platform::net::IpNet>(egress_filter_detail::REFUSED_V6);
  for (const auto& range : ranges) {
    if (range.contains(destination)) return true;
  }
  return false;
}

}  // namespace mesh_vpn::userspace_gateway
