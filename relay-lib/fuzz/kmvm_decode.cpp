// Management records arrive over the mesh from anyone who can reach the host.

#include <cstddef>
#include <cstdint>

#include "relay_lib/vpn_management/codec.hpp"

namespace codec = relay_lib::vpn_management::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  if (auto request = codec::decode_signed_request(bytes)) {
    if (request->encoded.size() != size) __builtin_trap();
    // The body of an accepted record encodes again, and the encoding reads back the same.
    auto body = codec::encode_management_body(request->body);
    if (!body) __builtin_trap();
    auto again = codec::decode_management_body(*body);
    if (!again || !(*again == request->body)) __builtin_trap();
  }
  if (auto body = codec::decode_management_body(bytes)) {
    (void)codec::encode_management_body(*body);
  }
  return 0;
}
