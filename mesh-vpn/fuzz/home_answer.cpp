// Home acceptances and rejections arrive at a device from whatever claims to be its host.

#include <cstddef>
#include <cstdint>

#include "mesh_vpn/control/home.hpp"

namespace home = mesh_vpn::control::home;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = home::decode_home(platform::ByteView(data, size));
  if (!message) return 0;
  // What decodes also encodes, and decodes to the same value.
  if (const auto* accepted = std::get_if<home::HomeAcceptedMessage>(&*message)) {
    auto encoded = home::encode_home_accepted_parts(accepted->admission, accepted->observation, accepted->internet);
    if (!encoded) __builtin_trap();
    auto again = home::decode_home(*encoded);
    if (!again || std::get<home::HomeAcceptedMessage>(*again) != *accepted) __builtin_trap();
  } else if (const auto* rejected = std::get_if<home::HomeRejection>(&*message)) {
    if (rejected->reason.kind() == mesh_vpn::home::HomeRejectionReason::Kind::Unrecognized) return 0;
    auto encoded = home::encode_home_rejected(*rejected);
    if (!encoded) __builtin_trap();
    auto again = home::decode_home(*encoded);
    if (!again || std::get<home::HomeRejection>(*again) != *rejected) __builtin_trap();
  }
  return 0;
}
