/*
 * Draws a fresh attempt id from the kernel's entropy source in a single call; the result is either
 * a checked id or an error, so callers must test it.
 */
#include "service/home/attempt_id.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mesh_vpn::service::home {

VpnResult<::mesh_vpn::home::HomeAttemptId> attempt_id() {
  ::mesh_vpn::home::HomeAttemptId::Bytes bytes{};
  // getentropy(3) serves up to 256 bytes in one call.
  static_assert(sizeof(bytes) <= 256);
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    return std::unexpected(VpnError::state(std::system_category().message(errno)));
  }
  return ::mesh_vpn::home::HomeAttemptId::create(bytes);
}

}  // namespace mesh_vpn::service::home
