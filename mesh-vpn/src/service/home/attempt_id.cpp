#include "service/home/attempt_id.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <system_error>

namespace mesh_vpn::service::home {

namespace attempt_id_detail {
// getentropy(3) serves at most this many bytes per call.
inline constexpr std::size_t ENTROPY_CALL_MAX_BYTES = 256;
}  // namespace attempt_id_detail

VpnResult<::mesh_vpn::home::HomeAttemptId> attempt_id() {
  ::mesh_vpn::home::HomeAttemptId::Bytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t step = std::min(bytes.size() - filled, attempt_id_detail::ENTROPY_CALL_MAX_BYTES);
    if (::getentropy(bytes.data() + filled, step) != 0) {
      return std::unexpected(VpnError::state(std::system_category().message(errno)));
    }
    filled += step;
  }
  return ::mesh_vpn::home::HomeAttemptId::create(bytes);
}

}  // namespace mesh_vpn::service::home
