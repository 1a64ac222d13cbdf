// Pairing envelopes arrive at the host from devices that are not yet trusted, and the
// identifier texts from the administration.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh_vpn/pairing/codec.hpp"

namespace pairing = mesh_vpn::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  if (auto message = pairing::codec::decode(bytes)) {
    // What the decoder accepts is exactly what the encoder writes for it.
    auto encoded = pairing::codec::encode(*message);
    if (!encoded) __builtin_trap();
    auto again = pairing::codec::decode(*encoded);
    if (!again || *again != *message) __builtin_trap();
    auto twice = pairing::codec::encode(*again);
    if (!twice || *twice != *encoded) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = pairing::PairSessionId::from_text(text)) {
    auto back = pairing::PairSessionId::from_text(id->to_string());
    if (!back || *back != *id) __builtin_trap();
  }
  (void)pairing::PairTranscriptDigest::from_text(text);
  return 0;
}
