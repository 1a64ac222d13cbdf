// Home requests and presence probes arrive at the host from any device on the mesh.

#include <cstddef>
#include <cstdint>

#include "mesh_vpn/control/home.hpp"

namespace home = mesh_vpn::control::home;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  auto message = home::decode_home_for_host(bytes);
  if (!message) return 0;
  const auto* request = std::get_if<mesh_vpn::home::HomeConnectRequest>(&*message);
  if (request == nullptr || !home::validate_request_compatibility(*request)) return 0;
  // A compatible request encodes, and decodes back to itself.
  auto encoded = home::encode_home_request(*request);
  if (!encoded) __builtin_trap();
  auto again = home::decode_home(*encoded);
  if (!again || std::get<mesh_vpn::home::HomeConnectRequest>(*again) != *request) __builtin_trap();
  return 0;
}
