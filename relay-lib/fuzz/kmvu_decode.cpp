// Update lifecycle records come from the privileged updater and from candidate executables.

#include <cstddef>
#include <cstdint>

#include "relay_lib/vpn_management/update_lifecycle.hpp"

namespace management = relay_lib::vpn_management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  if (auto record = management::decode_lifecycle_record(bytes)) {
    // An accepted record encodes again, and the encoding reads back the same.
    auto encoded = management::encode_lifecycle_record(*record);
    if (!encoded) __builtin_trap();
    auto again = management::decode_lifecycle_record(*encoded);
    if (!again || !(*again == *record)) __builtin_trap();
  }
  (void)management::decode_health_body(bytes);
  return 0;
}
