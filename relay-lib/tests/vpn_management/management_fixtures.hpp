#pragma once
// Keys, bodies and hand-built records for the management tests. Raw records are written
// with the FlatBuffers builder field by field, so a test can put any value in any slot.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/blake3.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/schema/vpn_management_generated.h"
#include "relay_lib/vpn_management/codec.hpp"
#include "relay_lib/vpn_management/records.hpp"

namespace relay_lib::vpn_management::testing {

namespace fb = korvanemesh::vpn_management;

inline crypto::SigningKey key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return crypto::SigningKey::from_bytes(bytes);
}

inline Bytes32 bytes32(std::uint8_t fill) {
  Bytes32 out;
  out.fill(fill);
  return out;
}

inline std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t fill) {
  return std::vector<std::uint8_t>(count, fill);
}

// A host report with every optional field set.
inline HostInfo full_host_info() {
  return HostInfo{.release_version = {3, 4, 5},
                  .platform = Platform::X86_64,
                  .helper_available = true,
                  .update_state = UpdateState::Applying,
                  .apply_challenge = bytes32(0x31),
                  .helper_generation = 12,
                  .challenge_remaining_seconds = 30,
                  .last_terminal =
                      LastTerminalTransfer{bytes32(0x32), UpdateState::Failed, ManagementRejection::ApplyFailed}};
}

// y = 2 names no point of the curve.
inline constexpr Bytes32 NOT_A_POINT = {2};

struct Parties {
  crypto::SigningKey host = key(1);
  crypto::SigningKey admin_transport = key(2);
  crypto::SigningKey admin_signing = key(3);
  crypto::SigningKey stranger = key(4);

  HostIdentity host_identity() const { return *HostIdentity::from_bytes(host.verifying_key().as_bytes()); }
  TransportIdentity transport_identity() const {
    return *TransportIdentity::from_bytes(admin_transport.verifying_key().as_bytes());
  }
  AdminSigningIdentity admin_signing_identity() const {
    return *AdminSigningIdentity::from_bytes(admin_signing.verifying_key().as_bytes());
  }

  ManagementBody message(ManagementPayload payload, std::optional<Bytes32> nonce = bytes32(0x77),
                         std::uint64_t sequence = 1, Bytes32 request_id = bytes32(0x11)) const {
    return ManagementBody{host_identity(), transport_identity(), request_id, nonce, sequence, std::move(payload),
                          ManagementDomain::Message};
  }

  ArtifactManifest manifest(std::uint64_t compressed_size = 100'000, Bytes32 transfer_id = bytes32(0x21)) const {
    return ArtifactManifest{
        .transfer_id = transfer_id,
        .admin_signing_identity = admin_signing_identity(),
        .helper_challenge = bytes32(0x22),
        .helper_generation = 7,
        .desired_version = {1, 2, 0},
        .expected_version = {1, 1, 9},
        .platform = Platform::X86_64,
        .compressed_size = compressed_size,
        .uncompressed_size = compressed_size * 2,
        .chunk_size = ARTIFACT_CHUNK_SIZE,
        .total_chunks = static_cast<std::uint32_t>((compressed_size + ARTIFACT_CHUNK_SIZE - 1) / ARTIFACT_CHUNK_SIZE),
        .compressed_blake3 = bytes32(0x23),
        .executable_blake3 = bytes32(0x24),
    };
  }

  ManagementBody manifest_body(const ArtifactManifest& manifest) const {
    return ManagementBody{host_identity(), transport_identity(), manifest.transfer_id, bytes32(0x77), 0, manifest,
                          ManagementDomain::Manifest};
  }

  // A signed manifest record for this host and transport identity.
  std::vector<std::uint8_t> signed_manifest() const {
    return codec::encode_signed_request(manifest_body(manifest()), admin_signing)->encoded;
  }
};

// Every field of a body as raw wire values.
struct RawBody {
  std::uint16_t protocol_version = 1;
  std::uint8_t domain = 1;
  std::vector<std::uint8_t> host_identity;
  std::vector<std::uint8_t> transport_identity;
  std::vector<std::uint8_t> request_id = std::vector<std::uint8_t>(32, 0x11);
  std::optional<std::vector<std::uint8_t>> boot_nonce = std::vector<std::uint8_t>(32, 0x77);
  std::uint64_t request_sequence = 1;
  std::uint8_t payload_type = 1;
  // Writes the payload table; none when empty.
  std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)> payload =
      [](flatbuffers::FlatBufferBuilder& b) { return fb::CreateInfoRequest(b).Union(); };

  explicit RawBody(const Parties& parties) {
    const auto& host = parties.host.verifying_key().as_bytes();
    const auto& transport = parties.admin_transport.verifying_key().as_bytes();
    host_identity.assign(host.begin(), host.end());
    transport_identity.assign(transport.begin(), transport.end());
  }

  std::vector<std::uint8_t> encode() const {
    flatbuffers::FlatBufferBuilder b;
    const auto host = b.CreateVector(host_identity);
    const auto transport = b.CreateVector(transport_identity);
    const auto request = b.CreateVector(request_id);
    const auto nonce = boot_nonce ? b.CreateVector(*boot_nonce) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
    const auto table = payload ? payload(b) : flatbuffers::Offset<void>();
    fb::ManagementBodyBuilder body(b);
    body.add_protocol_version(protocol_version);
    body.add_domain(domain);
    body.add_host_identity(host);
    body.add_transport_identity(transport);
    body.add_request_id(request);
    if (boot_nonce) body.add_boot_nonce(nonce);
    body.add_request_sequence(request_sequence);
    body.add_payload_type(static_cast<fb::ManagementPayload>(payload_type));
    if (payload) body.add_payload(table);
    b.Finish(body.Finish());
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
  }
};

// An outer record around body bytes, with any signer and signature.
inline std::vector<std::uint8_t> raw_record(const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& signer,
                                            const std::vector<std::uint8_t>& signature, const char* identifier = "KMVM") {
  flatbuffers::FlatBufferBuilder b;
  const auto body_vector = b.CreateVector(body);
  const auto signer_vector = b.CreateVector(signer);
  const auto signature_vector = b.CreateVector(signature);
  b.Finish(fb::CreateSignedManagementRecord(b, body_vector, signer_vector, signature_vector), identifier);
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Signs BLAKE3(body) with the key and wraps it.
inline std::vector<std::uint8_t> signed_record(const std::vector<std::uint8_t>& body, const crypto::SigningKey& signer) {
  const auto digest = platform::blake3::hash(body);
  const auto signature = signer.sign(digest);
  const auto& public_key = signer.verifying_key().as_bytes();
  return raw_record(body, {public_key.begin(), public_key.end()}, {signature.begin(), signature.end()});
}

}  // namespace relay_lib::vpn_management::testing
