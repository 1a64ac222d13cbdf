// Received peer-session control frames: the decoder never crashes, refuses only with its
// two errors, and every frame it accepts encodes and decodes to the same request and body.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/transport/peer_authentication/control.hpp"

using namespace relay_lib::transport::peer_authentication;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = control::decode(platform::ByteView(data, size));
  if (!decoded) {
    const auto kind = decoded.error().kind();
    if (kind != PeerSessionError::Kind::MalformedControl && kind != PeerSessionError::Kind::ControlTooLarge) {
      std::abort();
    }
    if ((kind == PeerSessionError::Kind::ControlTooLarge) != (size > control::MAX_FRAME_BYTES)) std::abort();
    return 0;
  }
  const auto encoded = control::encode(decoded->request_id, decoded->body);
  auto again = control::decode(encoded);
  if (!again || again->request_id != decoded->request_id || !(again->body == decoded->body)) std::abort();
  return 0;
}
