#pragma once
// Applying packet protection to a finished packet (RFC 9001 §5): the long header's length
// field, the AEAD seal of the payload and the header-protection mask, in that order.

#include <cstdint>

#include "platform/bytes.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/packet/header.hpp"

namespace veltra_proto::packet {

// buffer holds the packet from encoding.start to its end, the last tag_len() bytes being
// room for the AEAD tag; anything before encoding.start belongs to earlier packets of the
// datagram. The payload (with the tag) must reach 4 + sample_size() bytes past the packet
// number, which the packet builder's padding guarantees.
void seal_packet(platform::MutableByteView buffer, const HeaderEncoding& encoding, std::uint64_t number,
                 const crypto::PacketKey& packet_key, const crypto::HeaderKey& header_key);

}  // namespace veltra_proto::packet
