#include "relay_lib/vpn_management/update_lifecycle.hpp"

#include <cstring>

#include "platform/blake3.hpp"
#include "platform/constant_time.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/schema/vpn_update_state_generated.h"
#include "relay_lib/vpn_management/codec.hpp"
#include "wire_fields.hpp"

namespace relay_lib::vpn_management {

namespace {

namespace fb = korvanemesh::vpn_update_state;
using wire::ByteVector;
using Error = ManagementErrorKind;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

constexpr platform::VerifyLimits LIMITS{.max_bytes = LIFECYCLE_RECORD_MAX_BYTES, .max_depth = 8, .max_tables = 32};
constexpr std::string_view IDENTIFIER = "KMVU";

using wire::BUILDER_START_BYTES;
using wire::bytes_vector;
using wire::fail;
using wire::fixed32;
using wire::MANAGEMENT_VERSION;
using wire::optional32;
using wire::Result;
using wire::view;

// Each of the 32-byte lists of a journal, in slot order.
Result<RootJournal> decode_journal(const fb::RootJournal& table) {
  if (table.state() < 1 || table.state() > ROOT_STATE_MAX) return fail(Error::InvalidPayload);
  RootJournal journal;
  journal.generation = table.generation();
  journal.state = table.state();
  const std::pair<const ByteVector*, Bytes32*> lists[] = {
      {table.manifest_digest(), &journal.manifest_digest},
      {table.previous_executable_blake3(), &journal.previous_executable_blake3},
      {table.desired_executable_blake3(), &journal.desired_executable_blake3},
      {table.transfer_id(), &journal.transfer_id},
      {table.health_nonce(), &journal.health_nonce},
  };
  for (const auto& [vector, out] : lists) {
    auto bytes = fixed32(vector);
    if (!bytes) return std::unexpected(bytes.error());
    *out = *bytes;
  }
  journal.previous_version = wire::release_version(table.previous_version());
  journal.desired_version = wire::release_version(table.desired_version());
  journal.installed_version_floor = wire::release_version(table.installed_version_floor());
  journal.rollback_attempted = table.rollback_attempted();
  return journal;
}

// The presence rules of a status, shared by the decoder and the encoder.
bool status_presence_holds(std::uint32_t remaining_seconds, bool has_challenge, bool has_health_nonce,
                           bool has_transfer_id, std::uint8_t state) {
  if ((remaining_seconds != 0) != has_challenge) return false;
  if (has_health_nonce != (state == ROOT_STATE_AWAITING_HEALTH)) return false;
  return state != ROOT_STATE_AWAITING_HEALTH || has_transfer_id;
}

Result<RootStatus> decode_status(const fb::RootStatus& table) {
  auto challenge = optional32(table.challenge());
  if (!challenge) return std::unexpected(challenge.error());
  auto transfer_id = optional32(table.transfer_id());
  if (!transfer_id) return std::unexpected(transfer_id.error());
  auto health_nonce = optional32(table.health_nonce());
  if (!health_nonce) return std::unexpected(health_nonce.error());
  if (!status_presence_holds(table.challenge_remaining_seconds(), challenge->has_value(), health_nonce->has_value(),
                             transfer_id->has_value(), table.state())) {
    return fail(Error::InvalidPayload);
  }
  if (table.state() > ROOT_STATE_MAX) return fail(Error::InvalidPayload);
  const DecodedRejection rejection = rejection_from_wire(table.rejection());
  if (!rejection.valid) return fail(Error::InvalidPayload);
  return RootStatus{
      .generation = table.generation(),
      .challenge_remaining_seconds = table.challenge_remaining_seconds(),
      .challenge = *challenge,
      .transfer_id = *transfer_id,
      .health_nonce = *health_nonce,
      .state = table.state(),
      .rejection = rejection.rejection,
  };
}

// A complete signed management record of the Manifest domain.
Result<void> check_apply_manifest(platform::ByteView signed_manifest) {
  auto manifest = codec::decode_signed_request(signed_manifest);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->body.domain != ManagementDomain::Manifest) return fail(Error::InvalidDomain);
  return {};
}

Result<void> verify_receipt_signature(const Bytes32& signer, platform::ByteView body, platform::ByteView signature) {
  const auto key = crypto::VerifyingKey::from_bytes(signer);
  if (!key) return fail(Error::InvalidIdentity);
  if (!key->verify(platform::blake3::hash(body), signature)) return fail(Error::InvalidSignature);
  return {};
}

Result<SignedHostHealthReceipt> decode_health(const fb::SignedHostHealthReceipt& table) {
  std::vector<std::uint8_t> body(table.body()->begin(), table.body()->end());
  auto signer = fixed32(table.signer_identity());
  if (!signer) return std::unexpected(signer.error());
  if (!crypto::VerifyingKey::from_bytes(*signer)) return fail(Error::InvalidIdentity);
  if (table.signature()->size() != crypto::SIGNATURE_LEN) return fail(Error::Malformed);
  if (auto verified = verify_receipt_signature(*signer, body, view(table.signature())); !verified) {
    return std::unexpected(verified.error());
  }
  auto fields = decode_health_body(body);
  if (!fields) return std::unexpected(fields.error());
  if (!platform::constant_time_equal(fields->host_identity.bytes(), *signer)) return fail(Error::UnauthorizedSigner);
  crypto::Signature signature;
  std::memcpy(signature.data(), table.signature()->data(), signature.size());
  return SignedHostHealthReceipt{std::move(body),           fields->transfer_id,       fields->host_identity,
                                 fields->health_nonce,      fields->executable_blake3, fields->release_version,
                                 signature};
}

Result<ExecutableProbe> decode_probe(const fb::ExecutableProbe& table) {
  if (table.management_version() != MANAGEMENT_VERSION) return fail(Error::InvalidPayload);
  const ReleaseVersion version = wire::release_version(table.release_version());
  const auto platform = wire::platform_from_wire(table.platform());
  if (!platform) return fail(Error::InvalidPayload);
  return ExecutableProbe{version, *platform, MANAGEMENT_VERSION};
}

template <class T>
Result<UpdateLifecycleRecord> widen(Result<T>&& value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return UpdateLifecycleRecord(std::move(*value));
}

// --- encoding ---

Offset<fb::UpdateReleaseVersion> release_version_table(FlatBufferBuilder& builder, const ReleaseVersion& version) {
  return fb::CreateUpdateReleaseVersion(builder, version.major, version.minor, version.patch);
}

struct EncodedPayload {
  fb::LifecyclePayload tag;
  Offset<void> table;
};

struct PayloadEncoder {
  FlatBufferBuilder& builder;
  using Tag = fb::LifecyclePayload;

  Result<EncodedPayload> operator()(const RootJournal& journal) const {
    const auto manifest_digest = bytes_vector(builder, journal.manifest_digest);
    const auto previous_hash = bytes_vector(builder, journal.previous_executable_blake3);
    const auto desired_hash = bytes_vector(builder, journal.desired_executable_blake3);
    const auto transfer_id = bytes_vector(builder, journal.transfer_id);
    const auto health_nonce = bytes_vector(builder, journal.health_nonce);
    const auto previous = release_version_table(builder, journal.previous_version);
    const auto desired = release_version_table(builder, journal.desired_version);
    const auto floor = release_version_table(builder, journal.installed_version_floor);
    return EncodedPayload{Tag::RootJournal,
                          fb::CreateRootJournal(builder, journal.generation, journal.state, manifest_digest,
                                                previous_hash, desired_hash, transfer_id, health_nonce, previous,
                                                desired, floor, journal.rollback_attempted)
                              .Union()};
  }
  Result<EncodedPayload> operator()(const RootStatus& status) const {
    if (!status_presence_holds(status.challenge_remaining_seconds, status.challenge.has_value(),
                               status.health_nonce.has_value(), status.transfer_id.has_value(), status.state)) {
      return fail(Error::InvalidPayload);
    }
    auto optional_vector = [&](const std::optional<Bytes32>& bytes) {
      return bytes ? bytes_vector(builder, *bytes) : Offset<ByteVector>();
    };
    const auto challenge = optional_vector(status.challenge);
    const auto transfer_id = optional_vector(status.transfer_id);
    const auto health_nonce = optional_vector(status.health_nonce);
    return EncodedPayload{Tag::RootStatus,
                          fb::CreateRootStatus(builder, status.generation, status.state, challenge,
                                               status.challenge_remaining_seconds, transfer_id, health_nonce,
                                               rejection_to_wire(status.rejection))
                              .Union()};
  }
  Result<EncodedPayload> operator()(const ChallengeRequest&) const {
    return EncodedPayload{Tag::ChallengeRequest, fb::CreateChallengeRequest(builder).Union()};
  }
  Result<EncodedPayload> operator()(const ApplyRequest& apply) const {
    if (apply.signed_manifest.size() > SIGNED_MANIFEST_MAX_BYTES) return fail(Error::Oversized);
    if (auto checked = check_apply_manifest(apply.signed_manifest); !checked) return std::unexpected(checked.error());
    const auto manifest = bytes_vector(builder, apply.signed_manifest);
    return EncodedPayload{Tag::ApplyRequest, fb::CreateApplyRequest(builder, manifest).Union()};
  }
  Result<EncodedPayload> operator()(const SignedHostHealthReceipt& receipt) const {
    auto fields = decode_health_body(receipt.body);
    if (!fields) return std::unexpected(fields.error());
    const HostHealthReceiptBody expected{receipt.transfer_id, receipt.host_identity, receipt.health_nonce,
                                         receipt.executable_blake3, receipt.release_version};
    if (!(*fields == expected)) return fail(Error::Malformed);
    if (auto verified = verify_receipt_signature(receipt.host_identity.bytes(), receipt.body, receipt.signature);
        !verified) {
      return std::unexpected(verified.error());
    }
    const auto body = bytes_vector(builder, receipt.body);
    const auto signer = bytes_vector(builder, receipt.host_identity.view());
    const auto signature = bytes_vector(builder, receipt.signature);
    return EncodedPayload{Tag::SignedHostHealthReceipt,
                          fb::CreateSignedHostHealthReceipt(builder, body, signer, signature).Union()};
  }
  Result<EncodedPayload> operator()(const ExecutableProbe& probe) const {
    if (probe.management_version != MANAGEMENT_VERSION) return fail(Error::InvalidPayload);
    const auto version = release_version_table(builder, probe.release_version);
    const std::uint8_t platform = wire::platform_to_wire(probe.platform);
    return EncodedPayload{Tag::ExecutableProbe,
                          fb::CreateExecutableProbe(builder, version, platform, MANAGEMENT_VERSION).Union()};
  }
};

}  // namespace

std::expected<HostHealthReceiptBody, ManagementError> decode_health_body(platform::ByteView bytes) {
  auto root = platform::verify_buffer<fb::HostHealthReceiptBody>(bytes, LIMITS);
  if (!root) return fail(Error::Malformed);
  const fb::HostHealthReceiptBody& table = **root;
  auto transfer_id = fixed32(table.transfer_id());
  if (!transfer_id) return std::unexpected(transfer_id.error());
  auto host = HostIdentity::try_from_slice(view(table.host_identity()));
  if (!host) return std::unexpected(host.error());
  auto health_nonce = fixed32(table.health_nonce());
  if (!health_nonce) return std::unexpected(health_nonce.error());
  auto executable = fixed32(table.executable_blake3());
  if (!executable) return std::unexpected(executable.error());
  return HostHealthReceiptBody{*transfer_id, *host, *health_nonce, *executable,
                               wire::release_version(table.release_version())};
}

std::expected<UpdateLifecycleRecord, ManagementError> decode_lifecycle_record(platform::ByteView bytes) {
  if (bytes.size() > LIFECYCLE_RECORD_MAX_BYTES) return fail(Error::Oversized);
  if (bytes.size() < 8 || platform::as_text(bytes.subspan(4, 4)) != IDENTIFIER) return fail(Error::Malformed);
  // The verifier also requires a union's type and value to come together or not at all.
  auto root = platform::verify_buffer<fb::UpdateLifecycleRecord>(bytes, LIMITS);
  if (!root) return fail(Error::Malformed);
  const fb::UpdateLifecycleRecord& record = **root;

  using Tag = fb::LifecyclePayload;
  switch (record.payload_type()) {
    case Tag::RootJournal:
      return widen(decode_journal(*record.payload_as_RootJournal()));
    case Tag::RootStatus:
      return widen(decode_status(*record.payload_as_RootStatus()));
    case Tag::ApplyRequest: {
      const auto* manifest = record.payload_as_ApplyRequest()->signed_manifest();
      std::vector<std::uint8_t> signed_manifest(manifest->begin(), manifest->end());
      if (auto checked = check_apply_manifest(signed_manifest); !checked) return std::unexpected(checked.error());
      return UpdateLifecycleRecord(ApplyRequest{std::move(signed_manifest)});
    }
    case Tag::SignedHostHealthReceipt:
      return widen(decode_health(*record.payload_as_SignedHostHealthReceipt()));
    case Tag::ExecutableProbe:
      return widen(decode_probe(*record.payload_as_ExecutableProbe()));
    case Tag::ChallengeRequest:
      return UpdateLifecycleRecord(ChallengeRequest{});
    default:
      return fail(Error::InvalidPayload);
  }
}

std::expected<std::vector<std::uint8_t>, ManagementError> encode_lifecycle_record(const UpdateLifecycleRecord& record) {
  FlatBufferBuilder builder(BUILDER_START_BYTES);
  auto payload = std::visit(PayloadEncoder{builder}, record);
  if (!payload) return std::unexpected(payload.error());
  builder.Finish(fb::CreateUpdateLifecycleRecord(builder, payload->tag, payload->table), IDENTIFIER.data());
  if (builder.GetSize() > LIFECYCLE_RECORD_MAX_BYTES) return fail(Error::Oversized);
  std::vector<std::uint8_t> bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  // Never hand out a record that the decoder would refuse.
  if (auto decoded = decode_lifecycle_record(bytes); !decoded) return std::unexpected(decoded.error());
  return bytes;
}

std::expected<SignedHostHealthReceipt, ManagementError> sign_health_receipt(
    const Bytes32& transfer_id, const HostIdentity& host_identity, const Bytes32& health_nonce,
    const Bytes32& executable_blake3, const ReleaseVersion& release_version, const crypto::SigningKey& host_key) {
  if (!platform::constant_time_equal(host_key.verifying_key().as_bytes(), host_identity.bytes())) {
    return fail(Error::UnauthorizedSigner);
  }
  FlatBufferBuilder builder(BUILDER_START_BYTES);
  const auto transfer = bytes_vector(builder, transfer_id);
  const auto host = bytes_vector(builder, host_identity.view());
  const auto nonce = bytes_vector(builder, health_nonce);
  const auto executable = bytes_vector(builder, executable_blake3);
  const auto version = release_version_table(builder, release_version);
  builder.Finish(fb::CreateHostHealthReceiptBody(builder, transfer, host, nonce, executable, version));
  std::vector<std::uint8_t> body(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  const crypto::Signature signature = host_key.sign(platform::blake3::hash(body));
  return SignedHostHealthReceipt{std::move(body), transfer_id,     host_identity, health_nonce,
                                 executable_blake3, release_version, signature};
}

}  // namespace relay_lib::vpn_management
