/*
 * Builds the fixed identities, bodies and signed records that the management tests share. Keys
 * come from constant seeds, so a record's signer and the identities inside it agree from run to
 * run. A body starts in message or manifest_body, then goes through sign, which uses the codec's
 * own checks, or through forge, which assembles the record by hand to get around them. The gzip
 * helper stands apart and supplies artifacts for staging.
 */
#pragma once
// The parties of managed updates: the host's key, one administrator's transport and
// signing keys and a stranger's, with the records they sign.

#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <string_view>

#include "platform/blake3.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/schema/vpn_management_generated.h"
#include "relay_lib/vpn_management/codec.hpp"
#include "relay_lib/vpn_management/management_config.hpp"

namespace mesh_vpn::management {

namespace rv = relay_lib::vpn_management;

// The same seed gives the same key on each run, and different seeds keep the parties apart. A new
// party needs a seed not yet used in ManagementParties.
inline relay_lib::crypto::SigningKey party_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return relay_lib::crypto::SigningKey::from_bytes(bytes);
}

inline rv::Bytes32 filled32(std::uint8_t fill) {
  rv::Bytes32 bytes{};
  bytes.fill(fill);
  return bytes;
}

// One gzip member of the bytes, with `trailer` appended after it.
inline std::vector<std::uint8_t> gzip_member(const std::vector<std::uint8_t>& bytes, std::string_view trailer = {}) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream. Its upper bound lets the single Z_FINISH call below
  // complete without a loop for more output space.
  std::vector<std::uint8_t> out(deflateBound(&stream, bytes.size()));
  stream.next_in = const_cast<std::uint8_t*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes really written before
  // anything is appended.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // The trailer goes in after compression has ended, so it lies outside the gzip member and its
  // checksum does not cover it.
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

struct ManagementParties {
  relay_lib::crypto::SigningKey host = party_key(1);
  relay_lib::crypto::SigningKey admin_transport = party_key(2);
  relay_lib::crypto::SigningKey admin_signing = party_key(3);
  relay_lib::crypto::SigningKey stranger = party_key(4);

  static rv::Bytes32 bytes_of(const relay_lib::crypto::SigningKey& key) { return key.verifying_key().as_bytes(); }
  // The bytes come from a real verifying key, so the result is dereferenced without a check.
  rv::HostIdentity host_identity() const { return *rv::HostIdentity::from_bytes(bytes_of(host)); }
  rv::TransportIdentity transport_identity() const { return *rv::TransportIdentity::from_bytes(bytes_of(admin_transport)); }
  rv::ValidatedVpnHostManagementConfig config() const {
    // One administrator is configured, as a pair of signing and transport identity. The stranger
    // appears nowhere, which is what makes its records unauthorised.
    return {{{*rv::AdminSigningIdentity::from_bytes(bytes_of(admin_signing)), transport_identity()}}, host_identity()};
  }

  // The initialiser is positional and must follow the member order of ManagementBody. Both 32-byte
  // fills are constant, so a request and an answer built here differ only in what the caller
  // changes.
  rv::ManagementBody message(rv::ManagementPayload payload, std::uint64_t sequence = 1) const {
    return rv::ManagementBody{host_identity(),   transport_identity(), filled32(0x11), filled32(0x77),
                              sequence,          std::move(payload),   rv::ManagementDomain::Message};
  }
  // The sizes and the chunk count have to be changed together: rounding 100,000 bytes up to whole
  // chunks gives 3 only for a chunk size from 33,334 to 49,999.
  rv::ArtifactManifest manifest() const {
    return rv::ArtifactManifest{
        .transfer_id = filled32(0x21),
        .admin_signing_identity = *rv::AdminSigningIdentity::from_bytes(bytes_of(admin_signing)),
        .helper_challenge = filled32(0x22),
        .helper_generation = 7,
        .desired_version = {1, 2, 0},
        .expected_version = {1, 1, 9},
        .platform = rv::Platform::X86_64,
        .compressed_size = 100'000,
        .uncompressed_size = 200'000,
        .chunk_size = rv::ARTIFACT_CHUNK_SIZE,
        .total_chunks = 3,
        .compressed_blake3 = filled32(0x23),
        .executable_blake3 = filled32(0x24),
    };
  }
  rv::ManagementBody manifest_body() const {
    rv::ManagementBody body = message(manifest(), 0);
    // The request id repeats the manifest's transfer_id, so the two fills must stay equal.
    body.request_id = filled32(0x21);
    body.domain = rv::ManagementDomain::Manifest;
    return body;
  }
  static std::vector<std::uint8_t> sign(const rv::ManagementBody& body, const relay_lib::crypto::SigningKey& key) {
    auto signed_record = rv::codec::encode_signed_request(body, key);
    // ADD_FAILURE is used because the ASSERT macros return nothing and cannot stand in a function
    // with a result. The caller then goes on with an empty record.
    if (!signed_record) ADD_FAILURE() << "cannot sign: " << rv::to_string(signed_record.error());
    return signed_record ? signed_record->encoded : std::vector<std::uint8_t>{};
  }
  // A record of a valid body signed by any key, as a forger would send it (the encoder
  // refuses to build one the decoder would refuse).
  static std::vector<std::uint8_t> forge(const rv::ManagementBody& body, const relay_lib::crypto::SigningKey& key) {
    const auto body_bytes = rv::codec::encode_management_body(body);
    if (!body_bytes) ADD_FAILURE() << "cannot encode: " << rv::to_string(body_bytes.error());
    const std::vector<std::uint8_t> bytes = body_bytes.value_or(std::vector<std::uint8_t>{});
    // The signature covers the BLAKE3 hash of the encoded body, and the signer field below names
    // the same key. The signature therefore verifies even when the body names another transport.
    const auto signature = key.sign(platform::blake3::hash(bytes));
    const rv::Bytes32 signer = bytes_of(key);
    flatbuffers::FlatBufferBuilder builder;
    // FlatBuffers does not allow nesting, so the three vectors must be finished before the table
    // that refers to them is started.
    const auto body_vector = builder.CreateVector(bytes);
    const auto signer_vector = builder.CreateVector(signer.data(), signer.size());
    const auto signature_vector = builder.CreateVector(signature.data(), signature.size());
    builder.Finish(korvanemesh::vpn_management::CreateSignedManagementRecord(builder, body_vector, signer_vector,
                                                                             signature_vector),
                   "KMVM");
    // The bytes are copied out here because the buffer belongs to the builder and goes away with
    // it.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
  }
};

}  // namespace mesh_vpn::management
