#include "mesh_vpn/home/ids.hpp"

#include <limits>

namespace mesh_vpn::home {

std::expected<HomePolicyGeneration, VpnError> HomePolicyGeneration::create(std::uint64_t value) {
  if (value == 0) return std::unexpected(VpnError::config("Home policy generation must be nonzero"));
  return HomePolicyGeneration(value);
}

std::expected<HomePolicyGeneration, VpnError> HomePolicyGeneration::next() const {
  if (value_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(VpnError::config("Home policy generation is exhausted"));
  }
  return HomePolicyGeneration(value_ + 1);
}

}  // namespace mesh_vpn::home
