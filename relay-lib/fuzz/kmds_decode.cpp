// Device registry files are read back from disk, where anything may have been written.

#include <cstddef>
#include <cstdint>

#include "relay_lib/device_registry/display_name.hpp"
#include "relay_lib/device_registry/host_device_registry.hpp"

using relay_lib::device_registry::HostDeviceRegistry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  if (auto registry = HostDeviceRegistry::decode(bytes)) {
    // A decoded registry encodes, and decodes back to itself.
    auto encoded = registry->encode();
    if (!encoded) __builtin_trap();
    auto again = HostDeviceRegistry::decode(*encoded);
    if (!again || !(*again == *registry)) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)relay_lib::device_registry::display_name::validate_display_name(text);
  return 0;
}
