#include "relay_lib/vpn_management/codec.hpp"

#include <utility>

#include "platform/blake3.hpp"
#include "platform/constant_time.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/schema/vpn_management_generated.h"
#include "wire_fields.hpp"

namespace relay_lib::vpn_management::codec {

namespace {

namespace fb = korvanemesh::vpn_management;
using wire::ByteVector;
using Error = ManagementErrorKind;

constexpr platform::VerifyLimits LIMITS{.max_bytes = RECORD_MAX_BYTES, .max_depth = 8, .max_tables = 32};
// A payload tag without its table (or a table without a tag) passes verification: the body
// decoder refuses it as a payload fault, after the protocol version, domain and identities.
constexpr platform::VerifyLimits BODY_LIMITS{
    .max_bytes = RECORD_MAX_BYTES, .max_depth = 8, .max_tables = 32, .pair_single_unions = false};
constexpr std::string_view IDENTIFIER = "KMVM";
constexpr std::uint8_t ROLE_HOST = 1;
constexpr std::uint8_t ARTIFACT_KIND_EXECUTABLE = 1;
constexpr std::uint8_t COMPRESSION_DEFAULT = 1;

using wire::BUILDER_START_BYTES;
using wire::bytes_vector;
using wire::fail;
using wire::fixed32;
using wire::MANAGEMENT_VERSION;
using wire::optional32;
using wire::platform_from_wire;
using wire::platform_to_wire;
using wire::release_version;
using wire::Result;
using wire::view;

template <class Identity>
Result<Identity> identity_field(const ByteVector* vector) {
  return Identity::try_from_slice(view(vector));
}

bool same_bytes(const Bytes32& a, const Bytes32& b) { return platform::constant_time_equal(a, b); }

Result<platform::Verified<fb::ManagementBody>> verify_body(platform::ByteView body_bytes) {
  auto verified = platform::verify_buffer<fb::ManagementBody>(body_bytes, BODY_LIMITS);
  if (!verified) return fail(Error::Malformed);
  return std::move(*verified);
}

Result<HostInfo> decode_host_info(const fb::HostInfo& table) {
  if (table.role() != ROLE_HOST || table.management_version() != MANAGEMENT_VERSION) return fail(Error::InvalidPayload);
  const auto platform = platform_from_wire(table.platform());
  if (!platform) return fail(Error::InvalidPayload);
  auto challenge = optional32(table.apply_challenge());
  if (!challenge) return std::unexpected(challenge.error());
  if ((table.challenge_remaining_seconds() != 0) != challenge->has_value()) return fail(Error::InvalidPayload);
  if (challenge->has_value() && !table.helper_available()) return fail(Error::InvalidPayload);

  auto last_id = optional32(table.last_terminal_transfer_id());
  if (!last_id) return std::unexpected(last_id.error());
  std::optional<LastTerminalTransfer> last_terminal;
  if (last_id->has_value()) {
    const std::uint8_t state = table.last_terminal_state();
    const DecodedRejection rejection = rejection_from_wire(table.last_terminal_rejection());
    if (state < UPDATE_STATE_FIRST_TERMINAL || state > UPDATE_STATE_MAX || !rejection.valid) {
      return fail(Error::InvalidPayload);
    }
    last_terminal = LastTerminalTransfer{**last_id, static_cast<UpdateState>(state), rejection.rejection};
  } else if (table.last_terminal_state() != 0 || table.last_terminal_rejection() != 0) {
    return fail(Error::InvalidPayload);
  }
  const ReleaseVersion release = release_version(table.release_version());
  if (table.update_state() > UPDATE_STATE_MAX) return fail(Error::InvalidPayload);
  return HostInfo{
      .release_version = release,
      .platform = *platform,
      .management_version = table.management_version(),
      .helper_available = table.helper_available(),
      .update_state = static_cast<UpdateState>(table.update_state()),
      .apply_challenge = *challenge,
      .helper_generation = table.helper_generation(),
      .challenge_remaining_seconds = table.challenge_remaining_seconds(),
      .last_terminal = last_terminal,
  };
}

Result<BeginUpdate> decode_begin_update(const fb::BeginUpdate& table, const HostIdentity& host,
                                        const TransportIdentity& transport) {
  const platform::ByteView manifest_bytes = view(table.signed_manifest());
  if (manifest_bytes.size() > SIGNED_MANIFEST_MAX_BYTES) return fail(Error::Oversized);
  auto manifest = decode_signed_request(manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto target = manifest->validate_manifest_target(host, transport); !target) {
    return std::unexpected(target.error());
  }
  return BeginUpdate{std::move(manifest->encoded)};
}

// ResumeUpdate, CommitUpdate and AbortUpdate share one layout.
template <class Payload, class Table>
Result<Payload> decode_transfer_digest(const Table& table) {
  auto transfer_id = fixed32(table.transfer_id());
  if (!transfer_id) return std::unexpected(transfer_id.error());
  auto manifest_digest = fixed32(table.manifest_digest());
  if (!manifest_digest) return std::unexpected(manifest_digest.error());
  return Payload{*transfer_id, *manifest_digest};
}

Result<ArtifactChunk> decode_artifact_chunk(const fb::ArtifactChunk& table) {
  const platform::ByteView data = view(table.data());
  if (data.empty() || data.size() > ARTIFACT_CHUNK_SIZE) return fail(Error::InvalidArtifactBounds);
  auto chunk_blake3 = fixed32(table.chunk_blake3());
  if (!chunk_blake3) return std::unexpected(chunk_blake3.error());
  if (!same_bytes(platform::blake3::hash(data), *chunk_blake3)) return fail(Error::InvalidArtifactBounds);
  auto ids = decode_transfer_digest<ResumeUpdate>(table);
  if (!ids) return std::unexpected(ids.error());
  return ArtifactChunk{
      .transfer_id = ids->transfer_id,
      .manifest_digest = ids->manifest_digest,
      .sequence = table.sequence(),
      .offset = table.offset(),
      .data = {data.begin(), data.end()},
      .chunk_blake3 = *chunk_blake3,
  };
}

Result<UpdateAck> decode_update_ack(const fb::UpdateAck& table) {
  auto ids = decode_transfer_digest<ResumeUpdate>(table);
  if (!ids) return std::unexpected(ids.error());
  const DecodedRejection rejection = rejection_from_wire(table.rejection());
  if (table.state() > UPDATE_STATE_MAX || !rejection.valid) return fail(Error::InvalidPayload);
  return UpdateAck{
      .transfer_id = ids->transfer_id,
      .manifest_digest = ids->manifest_digest,
      .next_sequence = table.next_sequence(),
      .received_bytes = table.received_bytes(),
      .state = static_cast<UpdateState>(table.state()),
      .rejection = rejection.rejection,
  };
}

Result<Reject> decode_reject(const fb::Reject& table) {
  const DecodedRejection rejection = rejection_from_wire(table.rejection());
  if (!rejection.valid || !rejection.rejection) return fail(Error::InvalidPayload);
  return Reject{*rejection.rejection};
}

Result<ArtifactManifest> decode_artifact_manifest(const fb::ArtifactManifest& table) {
  if (table.artifact_kind() != ARTIFACT_KIND_EXECUTABLE || table.compression() != COMPRESSION_DEFAULT) {
    return fail(Error::InvalidPayload);
  }
  const auto platform = platform_from_wire(table.platform());
  if (!platform) return fail(Error::InvalidPayload);

  const std::uint64_t compressed = table.compressed_size();
  const std::uint64_t uncompressed = table.uncompressed_size();
  const std::uint32_t chunk_size = table.chunk_size();
  if (chunk_size == 0) return fail(Error::InvalidArtifactBounds);
  // ceil(compressed / chunk_size) without overflow.
  const std::uint64_t chunks = compressed / chunk_size + (compressed % chunk_size != 0 ? 1 : 0);
  if (chunks > UINT32_MAX) return fail(Error::InvalidArtifactBounds);
  if (compressed < 1 || compressed > ARTIFACT_MAX_SIZE || uncompressed < 1 || uncompressed > ARTIFACT_MAX_SIZE) {
    return fail(Error::InvalidArtifactBounds);
  }
  if (chunk_size != ARTIFACT_CHUNK_SIZE || table.total_chunks() == 0 || table.total_chunks() != chunks) {
    return fail(Error::InvalidArtifactBounds);
  }
  const ReleaseVersion desired = release_version(table.desired_version());
  const ReleaseVersion expected = release_version(table.expected_version());
  if (!(expected < desired)) return fail(Error::InvalidReleaseVersion);

  auto transfer_id = fixed32(table.transfer_id());
  if (!transfer_id) return std::unexpected(transfer_id.error());
  auto admin = identity_field<AdminSigningIdentity>(table.admin_signing_identity());
  if (!admin) return std::unexpected(admin.error());
  auto helper_challenge = fixed32(table.helper_challenge());
  if (!helper_challenge) return std::unexpected(helper_challenge.error());
  auto compressed_blake3 = fixed32(table.compressed_blake3());
  if (!compressed_blake3) return std::unexpected(compressed_blake3.error());
  auto executable_blake3 = fixed32(table.executable_blake3());
  if (!executable_blake3) return std::unexpected(executable_blake3.error());
  return ArtifactManifest{
      .transfer_id = *transfer_id,
      .admin_signing_identity = *admin,
      .helper_challenge = *helper_challenge,
      .helper_generation = table.helper_generation(),
      .desired_version = desired,
      .expected_version = expected,
      .platform = *platform,
      .compressed_size = compressed,
      .uncompressed_size = uncompressed,
      .chunk_size = chunk_size,
      .total_chunks = table.total_chunks(),
      .compressed_blake3 = *compressed_blake3,
      .executable_blake3 = *executable_blake3,
  };
}

template <class Payload>
Result<ManagementPayload> widen(Result<Payload>&& payload) {
  if (!payload) return std::unexpected(std::move(payload.error()));
  return ManagementPayload(std::move(*payload));
}

Result<ManagementPayload> decode_payload(const fb::ManagementBody& body, const HostIdentity& host,
                                         const TransportIdentity& transport) {
  using Tag = fb::ManagementPayload;
  if (body.payload() == nullptr) return fail(Error::InvalidPayload);
  switch (body.payload_type()) {
    case Tag::InfoRequest:
      return ManagementPayload(InfoRequest{});
    case Tag::HostInfo:
      return widen(decode_host_info(*body.payload_as_HostInfo()));
    case Tag::BeginUpdate:
      return widen(decode_begin_update(*body.payload_as_BeginUpdate(), host, transport));
    case Tag::ResumeUpdate:
      return widen(decode_transfer_digest<ResumeUpdate>(*body.payload_as_ResumeUpdate()));
    case Tag::ArtifactChunk:
      return widen(decode_artifact_chunk(*body.payload_as_ArtifactChunk()));
    case Tag::CommitUpdate:
      return widen(decode_transfer_digest<CommitUpdate>(*body.payload_as_CommitUpdate()));
    case Tag::UpdateAck:
      return widen(decode_update_ack(*body.payload_as_UpdateAck()));
    case Tag::AbortUpdate:
      return widen(decode_transfer_digest<AbortUpdate>(*body.payload_as_AbortUpdate()));
    case Tag::Reject:
      return widen(decode_reject(*body.payload_as_Reject()));
    case Tag::ArtifactManifest:
      return widen(decode_artifact_manifest(*body.payload_as_ArtifactManifest()));
    default:
      return fail(Error::InvalidPayload);
  }
}

// Which records may travel without a boot nonce, and what a manifest must carry.
Result<void> validate_body_semantics(const ManagementBody& body) {
  const auto* manifest = std::get_if<ArtifactManifest>(&body.payload);
  if (body.domain == ManagementDomain::Manifest) {
    if (manifest == nullptr) return fail(Error::InvalidDomain);
    if (!same_bytes(manifest->transfer_id, body.request_id) || body.request_sequence != 0 || !body.boot_nonce) {
      return fail(Error::InvalidPayload);
    }
    return {};
  }
  if (manifest != nullptr) return fail(Error::InvalidDomain);
  if (std::holds_alternative<InfoRequest>(body.payload)) {
    // Only the opening request of an epoch may come without the host's boot nonce.
    if (!body.boot_nonce && body.request_sequence != 0) return fail(Error::StaleBoot);
    return {};
  }
  if (!body.boot_nonce) return fail(Error::StaleBoot);
  return {};
}

Result<ManagementBody> decode_body(const fb::ManagementBody& table) {
  if (table.protocol_version() != PROTOCOL_VERSION) return fail(Error::UnsupportedProtocol);
  const std::uint8_t domain = table.domain();
  if (domain != 1 && domain != 2) return fail(Error::InvalidDomain);
  auto host = identity_field<HostIdentity>(table.host_identity());
  if (!host) return std::unexpected(host.error());
  auto transport = identity_field<TransportIdentity>(table.transport_identity());
  if (!transport) return std::unexpected(transport.error());
  auto request_id = fixed32(table.request_id());
  if (!request_id) return std::unexpected(request_id.error());
  auto boot_nonce = optional32(table.boot_nonce());
  if (!boot_nonce) return std::unexpected(boot_nonce.error());
  auto payload = decode_payload(table, *host, *transport);
  if (!payload) return std::unexpected(payload.error());
  ManagementBody body{
      .host_identity = *host,
      .transport_identity = *transport,
      .request_id = *request_id,
      .boot_nonce = *boot_nonce,
      .request_sequence = table.request_sequence(),
      .payload = std::move(*payload),
      .domain = static_cast<ManagementDomain>(domain - 1),
  };
  if (auto semantics = validate_body_semantics(body); !semantics) return std::unexpected(semantics.error());
  return body;
}

// Verified and decoded, without the size test.
Result<ManagementBody> verify_and_decode_body(platform::ByteView body_bytes) {
  auto table = verify_body(body_bytes);
  if (!table) return std::unexpected(table.error());
  return decode_body(**table);
}

// --- encoding ---

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

Offset<fb::ReleaseVersion> release_version_table(FlatBufferBuilder& builder, const ReleaseVersion& version) {
  return fb::CreateReleaseVersion(builder, version.major, version.minor, version.patch);
}

struct EncodedPayload {
  fb::ManagementPayload tag;
  Offset<void> table;
};

template <class Create>
EncodedPayload encode_transfer_digest(FlatBufferBuilder& builder, const Bytes32& transfer_id,
                                      const Bytes32& manifest_digest, fb::ManagementPayload tag, Create create) {
  const auto transfer = bytes_vector(builder, transfer_id);
  const auto digest = bytes_vector(builder, manifest_digest);
  return {tag, create(builder, transfer, digest).Union()};
}

EncodedPayload encode_payload(FlatBufferBuilder& builder, const ManagementPayload& payload) {
  using Tag = fb::ManagementPayload;
  struct Encoder {
    FlatBufferBuilder& builder;

    EncodedPayload operator()(const InfoRequest&) const {
      return {Tag::InfoRequest, fb::CreateInfoRequest(builder).Union()};
    }
    EncodedPayload operator()(const HostInfo& info) const {
      const auto version = release_version_table(builder, info.release_version);
      const Offset<ByteVector> challenge = info.apply_challenge ? bytes_vector(builder, *info.apply_challenge) : 0;
      const Offset<ByteVector> last_id =
          info.last_terminal ? bytes_vector(builder, info.last_terminal->transfer_id) : 0;
      fb::HostInfoBuilder table(builder);
      table.add_role(ROLE_HOST);
      table.add_release_version(version);
      table.add_platform(platform_to_wire(info.platform));
      table.add_management_version(info.management_version);
      table.add_helper_available(info.helper_available);
      table.add_update_state(static_cast<std::uint8_t>(info.update_state));
      if (info.apply_challenge) table.add_apply_challenge(challenge);
      table.add_helper_generation(info.helper_generation);
      table.add_challenge_remaining_seconds(info.challenge_remaining_seconds);
      if (info.last_terminal) {
        table.add_last_terminal_transfer_id(last_id);
        table.add_last_terminal_state(static_cast<std::uint8_t>(info.last_terminal->state));
        table.add_last_terminal_rejection(rejection_to_wire(info.last_terminal->rejection));
      }
      return {Tag::HostInfo, table.Finish().Union()};
    }
    EncodedPayload operator()(const BeginUpdate& begin) const {
      const auto manifest = bytes_vector(builder, begin.signed_manifest);
      return {Tag::BeginUpdate, fb::CreateBeginUpdate(builder, manifest).Union()};
    }
    EncodedPayload operator()(const ResumeUpdate& resume) const {
      return encode_transfer_digest(builder, resume.transfer_id, resume.manifest_digest, Tag::ResumeUpdate,
                                    fb::CreateResumeUpdate);
    }
    EncodedPayload operator()(const ArtifactChunk& chunk) const {
      const auto transfer = bytes_vector(builder, chunk.transfer_id);
      const auto digest = bytes_vector(builder, chunk.manifest_digest);
      const auto data = bytes_vector(builder, chunk.data);
      const auto hash = bytes_vector(builder, chunk.chunk_blake3);
      return {Tag::ArtifactChunk,
              fb::CreateArtifactChunk(builder, transfer, digest, chunk.sequence, chunk.offset, data, hash).Union()};
    }
    EncodedPayload operator()(const CommitUpdate& commit) const {
      return encode_transfer_digest(builder, commit.transfer_id, commit.manifest_digest, Tag::CommitUpdate,
                                    fb::CreateCommitUpdate);
    }
    EncodedPayload operator()(const UpdateAck& ack) const {
      const auto transfer = bytes_vector(builder, ack.transfer_id);
      const auto digest = bytes_vector(builder, ack.manifest_digest);
      return {Tag::UpdateAck,
              fb::CreateUpdateAck(builder, transfer, digest, ack.next_sequence, ack.received_bytes,
                                  static_cast<std::uint8_t>(ack.state), rejection_to_wire(ack.rejection))
                  .Union()};
    }
    EncodedPayload operator()(const AbortUpdate& abort) const {
      return encode_transfer_digest(builder, abort.transfer_id, abort.manifest_digest, Tag::AbortUpdate,
                                    fb::CreateAbortUpdate);
    }
    EncodedPayload operator()(const Reject& reject) const {
      return {Tag::Reject, fb::CreateReject(builder, rejection_to_wire(reject.rejection)).Union()};
    }
    EncodedPayload operator()(const ArtifactManifest& manifest) const {
      const auto desired = release_version_table(builder, manifest.desired_version);
      const auto expected = release_version_table(builder, manifest.expected_version);
      const auto transfer = bytes_vector(builder, manifest.transfer_id);
      const auto admin = bytes_vector(builder, manifest.admin_signing_identity.view());
      const auto challenge = bytes_vector(builder, manifest.helper_challenge);
      const auto compressed_hash = bytes_vector(builder, manifest.compressed_blake3);
      const auto executable_hash = bytes_vector(builder, manifest.executable_blake3);
      return {Tag::ArtifactManifest,
              fb::CreateArtifactManifest(builder, ARTIFACT_KIND_EXECUTABLE, transfer, admin, challenge,
                                         manifest.helper_generation, desired, expected,
                                         platform_to_wire(manifest.platform), COMPRESSION_DEFAULT,
                                         manifest.compressed_size, manifest.uncompressed_size, manifest.chunk_size,
                                         manifest.total_chunks, compressed_hash, executable_hash)
                  .Union()};
    }
  };
  return std::visit(Encoder{builder}, payload);
}

}  // namespace

bool is_management_record(platform::ByteView bytes) {
  return bytes.size() >= 8 && platform::as_text(bytes.subspan(4, 4)) == IDENTIFIER;
}

std::expected<ManagementBody, ManagementError> decode_management_body(platform::ByteView body_bytes) {
  if (body_bytes.size() > RECORD_MAX_BYTES) return fail(Error::Oversized);
  return verify_and_decode_body(body_bytes);
}

std::expected<ManagementDigest, ManagementError> management_body_signing_digest(platform::ByteView body_bytes) {
  if (auto body = decode_management_body(body_bytes); !body) return std::unexpected(body.error());
  return platform::blake3::hash(body_bytes);
}

std::expected<SignedManagementRequest, ManagementError> decode_signed_request(platform::ByteView bytes) {
  if (bytes.size() > RECORD_MAX_BYTES) return fail(Error::Oversized);
  if (!is_management_record(bytes)) return fail(Error::Malformed);
  auto root = platform::verify_buffer<fb::SignedManagementRecord>(bytes, LIMITS);
  if (!root) return fail(Error::Malformed);
  const fb::SignedManagementRecord& record = **root;

  const platform::ByteView body_view = view(record.body());
  auto body = decode_management_body(body_view);
  if (!body) return std::unexpected(body.error());
  if (!std::holds_alternative<ArtifactChunk>(body->payload) && bytes.size() > NON_CHUNK_RECORD_MAX_BYTES) {
    return fail(Error::Oversized);
  }
  auto signer = fixed32(record.signer_identity());
  if (!signer) return std::unexpected(signer.error());
  if (record.signature()->size() != crypto::SIGNATURE_LEN) return fail(Error::Malformed);
  const auto key = crypto::VerifyingKey::from_bytes(*signer);
  if (!key) return fail(Error::InvalidIdentity);
  const ManagementDigest digest = platform::blake3::hash(body_view);
  if (!key->verify(digest, view(record.signature()))) return fail(Error::InvalidSignature);

  if (body->domain == ManagementDomain::Message) {
    if (!same_bytes(*signer, body->transport_identity.bytes())) return fail(Error::UnauthorizedTransport);
  } else {
    const auto* manifest = std::get_if<ArtifactManifest>(&body->payload);
    if (manifest == nullptr || !same_bytes(*signer, manifest->admin_signing_identity.bytes())) {
      return fail(Error::UnauthorizedSigner);
    }
  }
  // Copies are made only now that every check has passed.
  return SignedManagementRequest{{bytes.begin(), bytes.end()}, {body_view.begin(), body_view.end()}, std::move(*body),
                                 *signer};
}

std::expected<std::vector<std::uint8_t>, ManagementError> encode_management_body(const ManagementBody& body) {
  FlatBufferBuilder builder(BUILDER_START_BYTES);
  const auto host = bytes_vector(builder, body.host_identity.view());
  const auto transport = bytes_vector(builder, body.transport_identity.view());
  const auto request_id = bytes_vector(builder, body.request_id);
  const Offset<ByteVector> boot_nonce = body.boot_nonce ? bytes_vector(builder, *body.boot_nonce) : 0;
  const EncodedPayload payload = encode_payload(builder, body.payload);

  fb::ManagementBodyBuilder table(builder);
  table.add_protocol_version(PROTOCOL_VERSION);
  table.add_domain(static_cast<std::uint8_t>(static_cast<std::uint8_t>(body.domain) + 1));
  table.add_host_identity(host);
  table.add_transport_identity(transport);
  table.add_request_id(request_id);
  if (body.boot_nonce) table.add_boot_nonce(boot_nonce);
  table.add_request_sequence(body.request_sequence);
  table.add_payload_type(payload.tag);
  table.add_payload(payload.table);
  builder.Finish(table.Finish());

  std::vector<std::uint8_t> bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  // Never hand out a body that the decoder would refuse.
  if (auto decoded = verify_and_decode_body(bytes); !decoded) return std::unexpected(decoded.error());
  return bytes;
}

std::expected<SignedManagementRequest, ManagementError> assemble_signed_request(
    platform::ByteView body_bytes, const Bytes32& signer_identity, const crypto::Signature& signature) {
  if (auto digest = management_body_signing_digest(body_bytes); !digest) return std::unexpected(digest.error());
  FlatBufferBuilder builder(BUILDER_START_BYTES);
  const auto body = bytes_vector(builder, body_bytes);
  const auto signer = bytes_vector(builder, signer_identity);
  const auto signed_over = bytes_vector(builder, signature);
  builder.Finish(fb::CreateSignedManagementRecord(builder, body, signer, signed_over), IDENTIFIER.data());
  return decode_signed_request({builder.GetBufferPointer(), builder.GetSize()});
}

std::expected<SignedManagementRequest, ManagementError> encode_signed_request(const ManagementBody& body,
                                                                              const crypto::SigningKey& key) {
  auto body_bytes = encode_management_body(body);
  if (!body_bytes) return std::unexpected(body_bytes.error());
  // The encoder has already decoded the body: its digest needs no second check.
  const crypto::Signature signature = key.sign(platform::blake3::hash(*body_bytes));
  return assemble_signed_request(*body_bytes, key.verifying_key().as_bytes(), signature);
}

}  // namespace relay_lib::vpn_management::codec
