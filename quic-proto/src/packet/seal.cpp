#include "packet/seal.hpp"

#include <cassert>

namespace veltra_proto::packet {

void seal_packet(platform::MutableByteView buffer, const HeaderEncoding& encoding, std::uint64_t number,
                 const crypto::PacketKey& packet_key, const crypto::HeaderKey& header_key) {
  assert(encoding.pn.has_value());
  if (encoding.pn->has_length_field) set_payload_length(buffer, encoding);
  platform::MutableByteView packet = buffer.subspan(encoding.start);
  packet_key.encrypt(number, packet, encoding.header_len);
  header_key.encrypt(encoding.header_len - encoding.pn->len, packet);
}

}  // namespace veltra_proto::packet
