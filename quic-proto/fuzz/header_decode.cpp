// Decodes arbitrary datagrams as a connection would: split the coalesced packets, remove
// header protection with Initial keys and try to open each payload.

#include <cstddef>
#include <cstdint>

#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/packet/partial_decode.hpp"

using namespace veltra_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the local id length and whether the fixed bit may be greased.
  std::size_t cid_len = data[0] % 21;
  bool grease = (data[0] & 0x80) != 0;
  static const crypto::Keys keys = crypto::initial_keys(
      crypto::TlsVersion::V1, ConnectionId(std::array<std::uint8_t, 8>{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08}),
      Side::Server);
  static const std::uint32_t versions[] = {1, 0xff00001d, 0xff000020};

  BytesMut rest = BytesMut::copy_from(ByteView(data + 1, size - 1));
  for (int packets = 0; packets < 64 && !rest.empty(); ++packets) {
    auto decoded = PartialDecode::decode(std::move(rest), packet::FixedLengthConnectionIdParser{cid_len}, versions, grease);
    if (!decoded) {
      (void)packet::to_string(decoded.error());
      return 0;
    }
    bool is_protected = decoded->packet.space().has_value();
    auto finished = std::move(decoded->packet).finish(is_protected ? keys.header.remote.get() : nullptr);
    if (finished && is_protected) {
      auto number = finished->header.number()->expand(1);
      (void)keys.packet.remote->decrypt(number, finished->header_data, finished->payload);
      (void)finished->reserved_bits_valid();
    }
    if (!decoded->rest) break;
    rest = std::move(*decoded->rest);
  }
  return 0;
}
