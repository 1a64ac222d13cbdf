// Received channel handshakes: the decoder never crashes, every error has its text, and
// every handshake it accepts encodes and decodes to itself.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/transport/channel_handshake.hpp"

using namespace relay_lib::transport::channel_handshake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_channel_handshake(platform::ByteView(data, size));
  if (!decoded) {
    if (to_string(decoded.error()).empty()) std::abort();
    return 0;
  }
  if (!*decoded) return 0;
  auto encoded = encode_channel_handshake(**decoded);
  if (!encoded) std::abort();
  auto again = decode_channel_handshake(*encoded);
  if (!again || !*again || **again != **decoded) std::abort();
  return 0;
}
