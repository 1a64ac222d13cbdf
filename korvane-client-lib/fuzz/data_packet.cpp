// Data-packet decoding and stream-chunk parsing of arbitrary bytes: typed errors, no
// crash, no read outside the input.

#include <cstddef>
#include <cstdint>

#include "korvane_client_lib/packet/data_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane_client_lib::packet;
  const platform::ByteView input(data, size);
  if (auto packet = DataPacket::from_fb_bytes(input)) {
    if (packet->kind == DataPacket::Kind::StreamChunk) (void)parse_stream_chunk(packet->data);
    if (packet->kind == DataPacket::Kind::CallSignal) (void)signal_text(packet->signal);
  }
  (void)parse_stream_chunk(input);
  return 0;
}
