#pragma once
// The signed management record "KMVM": a FlatBuffers record whose `body` is a second,
// nested FlatBuffers buffer, signed as Ed25519 over BLAKE3(body). Decoding checks every
// rule of the record before it copies anything out; encoding decodes its own output before
// handing it out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/vpn_management/records.hpp"

namespace relay_lib::vpn_management::codec {

inline constexpr std::size_t RECORD_MAX_BYTES = 65'536;           // record and body
inline constexpr std::size_t NON_CHUNK_RECORD_MAX_BYTES = 4'096;  // unless the payload is a chunk
inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

// A fully verified request: identifier, structure, body rules, signature, signer rule.
std::expected<SignedManagementRequest, ManagementError> decode_signed_request(platform::ByteView bytes);

// The body alone (size, structure and body rules; no signature).
std::expected<ManagementBody, ManagementError> decode_management_body(platform::ByteView body_bytes);

// The body bytes of a decoded body; refused when the decoder would refuse them.
std::expected<std::vector<std::uint8_t>, ManagementError> encode_management_body(const ManagementBody& body);

// BLAKE3 of the body bytes as given, after the body's checks.
std::expected<ManagementDigest, ManagementError> management_body_signing_digest(
    platform::ByteView body_bytes);

// The finished record of a body and its signature, decoded as a receiver would.
std::expected<SignedManagementRequest, ManagementError> assemble_signed_request(
    platform::ByteView body_bytes, const Bytes32& signer_identity, const crypto::Signature& signature);

// Encodes the body, signs BLAKE3(body) with the key and assembles the record.
std::expected<SignedManagementRequest, ManagementError> encode_signed_request(const ManagementBody& body,
                                                                              const crypto::SigningKey& key);

// At least 8 bytes with "KMVM" in bytes 4 to 7; nothing else is examined.
bool is_management_record(platform::ByteView bytes);

}  // namespace relay_lib::vpn_management::codec
