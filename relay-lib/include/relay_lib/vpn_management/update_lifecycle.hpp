#pragma once
// Update lifecycle records "KMVU": the journal and status of the privileged updater, the
// challenge and apply requests the host sends it, the host's signed health receipt and
// the self-description of a candidate executable. Every record is at most 4,096 bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/vpn_management/records.hpp"

namespace relay_lib::vpn_management {

inline constexpr std::size_t LIFECYCLE_RECORD_MAX_BYTES = 4'096;
inline constexpr std::uint8_t ROOT_STATE_MAX = 6;
// The updater state in which a health nonce is outstanding.
inline constexpr std::uint8_t ROOT_STATE_AWAITING_HEALTH = 3;

struct RootJournal {
  Bytes32 manifest_digest{};
  Bytes32 previous_executable_blake3{};
  Bytes32 desired_executable_blake3{};
  Bytes32 transfer_id{};
  Bytes32 health_nonce{};
  std::uint64_t generation = 0;
  ReleaseVersion previous_version{};
  ReleaseVersion desired_version{};
  ReleaseVersion installed_version_floor{};
  std::uint8_t state = 1;  // 1 to 6
  bool rollback_attempted = false;
  friend bool operator==(const RootJournal&, const RootJournal&) = default;
};

// challenge is present exactly when challenge_remaining_seconds is non-zero; health_nonce
// exactly in state 3, which also needs transfer_id.
struct RootStatus {
  std::uint64_t generation = 0;
  std::uint32_t challenge_remaining_seconds = 0;
  std::optional<Bytes32> challenge{};
  std::optional<Bytes32> transfer_id{};
  std::optional<Bytes32> health_nonce{};
  std::uint8_t state = 0;  // 0 to 6
  std::optional<ManagementRejection> rejection{};
  friend bool operator==(const RootStatus&, const RootStatus&) = default;
};

struct ChallengeRequest {
  friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
};

struct ApplyRequest {
  std::vector<std::uint8_t> signed_manifest;  // a Manifest-domain signed management record
  friend bool operator==(const ApplyRequest&, const ApplyRequest&) = default;
};

// The fields of a health receipt body.
struct HostHealthReceiptBody {
  Bytes32 transfer_id{};
  HostIdentity host_identity;
  Bytes32 health_nonce{};
  Bytes32 executable_blake3{};
  ReleaseVersion release_version{};
  friend bool operator==(const HostHealthReceiptBody&, const HostHealthReceiptBody&) = default;
};

// Signed by the body's host identity over BLAKE3(body); the fields are what body holds.
struct SignedHostHealthReceipt {
  std::vector<std::uint8_t> body;  // exactly the signed bytes
  Bytes32 transfer_id{};
  HostIdentity host_identity;
  Bytes32 health_nonce{};
  Bytes32 executable_blake3{};
  ReleaseVersion release_version{};
  crypto::Signature signature{};
  friend bool operator==(const SignedHostHealthReceipt&, const SignedHostHealthReceipt&) = default;
};

struct ExecutableProbe {
  ReleaseVersion release_version{};
  Platform platform = Platform::Aarch64;
  std::uint16_t management_version = 1;
  friend bool operator==(const ExecutableProbe&, const ExecutableProbe&) = default;
};

using UpdateLifecycleRecord = std::variant<RootJournal, RootStatus, ChallengeRequest, ApplyRequest,
                                           SignedHostHealthReceipt, ExecutableProbe>;

// The finished record; refused when the decoder would refuse it.
std::expected<std::vector<std::uint8_t>, ManagementError> encode_lifecycle_record(
    const UpdateLifecycleRecord& record);

std::expected<UpdateLifecycleRecord, ManagementError> decode_lifecycle_record(platform::ByteView bytes);

// Verifies and reads a HostHealthReceiptBody buffer.
std::expected<HostHealthReceiptBody, ManagementError> decode_health_body(platform::ByteView bytes);

// Builds and signs the host's health receipt; UnauthorizedSigner unless the key is the
// host identity's.
std::expected<SignedHostHealthReceipt, ManagementError> sign_health_receipt(
    const Bytes32& transfer_id, const HostIdentity& host_identity, const Bytes32& health_nonce,
    const Bytes32& executable_blake3, const ReleaseVersion& release_version,
    const crypto::SigningKey& host_key);

}  // namespace relay_lib::vpn_management
