// Configuration files are the owner's, but anything may have been written into them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh_vpn/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = mesh_vpn::config::decode(text, "fuzz.toml");
  if (!config) return 0;
  // A configuration that loads is written and read back unchanged.
  auto encoded = mesh_vpn::config::encode(*config);
  if (!encoded) __builtin_trap();
  auto again = mesh_vpn::config::decode(*encoded, "fuzz.toml");
  if (!again || !(*again == *config)) __builtin_trap();
  return 0;
}
