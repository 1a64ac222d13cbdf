// Received file-transfer frames: the decoder never crashes, the offer reader agrees with
// it, and every frame it accepts encodes to a frame that decodes to the same values.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/file_transfer/codec.hpp"

using namespace relay_lib::file_transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  auto offered = offered_transfer_id(bytes);
  auto decoded = decode_transfer_frame(bytes);
  if (!decoded) return 0;
  if (std::holds_alternative<Offer>(decoded->payload) != offered.has_value()) std::abort();
  if (offered && *offered != decoded->transfer_id) std::abort();

  flatbuffers::FlatBufferBuilder builder;
  auto encoded = encode_transfer_frame(builder, *decoded);
  if (!encoded) std::abort();
  auto again = decode_transfer_frame(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
