#pragma once
// The decoded management records: the body with its ten payloads, the signed request, and
// the checks of the model (manifest target, chunk bounds).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/vpn_management/error.hpp"
#include "relay_lib/vpn_management/identity.hpp"
#include "relay_lib/vpn_management/release_version.hpp"

namespace relay_lib::vpn_management {

// BLAKE3 of a request's body bytes: names a request in the replay window and a signed
// manifest in the transfer payloads.
using ManagementDigest = Bytes32;

// Wire code = value + 1.
enum class ManagementDomain : std::uint8_t {
  Message = 0,   // signed by the body's transport identity
  Manifest = 1,  // a signed artifact manifest, signed by its admin signing identity
};

// The build platform of a host or an artifact. Wire code = value + 1.
enum class Platform : std::uint8_t {
  Aarch64 = 0,
  X86_64 = 1,
};

// The state of an update transfer; 6 to 9 are terminal.
enum class UpdateState : std::uint8_t {
  Idle = 0,
  Receiving = 1,
  Received = 2,
  Committed = 3,
  Applying = 4,
  AwaitingHealth = 5,
  Completed = 6,
  RolledBack = 7,
  Failed = 8,
  Aborted = 9,
};

inline constexpr std::uint8_t UPDATE_STATE_MAX = 9;
inline constexpr std::uint8_t UPDATE_STATE_FIRST_TERMINAL = 6;

inline constexpr std::uint32_t ARTIFACT_CHUNK_SIZE = 49'152;
inline constexpr std::uint64_t ARTIFACT_MAX_SIZE = 268'435'456;  // 256 MiB
inline constexpr std::size_t SIGNED_MANIFEST_MAX_BYTES = 4'096;

struct InfoRequest {
  friend bool operator==(const InfoRequest&, const InfoRequest&) = default;
};

// The transfer a host finished last.
struct LastTerminalTransfer {
  Bytes32 transfer_id{};
  UpdateState state = UpdateState::Completed;  // 6 to 9
  std::optional<ManagementRejection> rejection{};
  friend bool operator==(const LastTerminalTransfer&, const LastTerminalTransfer&) = default;
};

struct HostInfo {
  ReleaseVersion release_version{};
  Platform platform = Platform::Aarch64;
  std::uint16_t management_version = 1;
  bool helper_available = false;
  UpdateState update_state = UpdateState::Idle;
  std::optional<Bytes32> apply_challenge{};
  std::uint64_t helper_generation = 0;
  std::uint32_t challenge_remaining_seconds = 0;  // non-zero exactly when apply_challenge is set
  std::optional<LastTerminalTransfer> last_terminal{};
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

struct BeginUpdate {
  std::vector<std::uint8_t> signed_manifest;  // a complete Manifest-domain record
  friend bool operator==(const BeginUpdate&, const BeginUpdate&) = default;
};

// transfer_id names a transfer (the request_id of the manifest that opened it);
// manifest_digest is the digest of that signed manifest.
struct ResumeUpdate {
  Bytes32 transfer_id{};
  Bytes32 manifest_digest{};
  friend bool operator==(const ResumeUpdate&, const ResumeUpdate&) = default;
};

struct ArtifactChunk {
  Bytes32 transfer_id{};
  Bytes32 manifest_digest{};
  std::uint32_t sequence = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;  // 1 to 49,152 bytes
  Bytes32 chunk_blake3{};
  friend bool operator==(const ArtifactChunk&, const ArtifactChunk&) = default;
};

struct CommitUpdate {
  Bytes32 transfer_id{};
  Bytes32 manifest_digest{};
  friend bool operator==(const CommitUpdate&, const CommitUpdate&) = default;
};

struct UpdateAck {
  Bytes32 transfer_id{};
  Bytes32 manifest_digest{};
  std::uint32_t next_sequence = 0;
  std::uint64_t received_bytes = 0;
  UpdateState state = UpdateState::Idle;
  std::optional<ManagementRejection> rejection{};
  friend bool operator==(const UpdateAck&, const UpdateAck&) = default;
};

struct AbortUpdate {
  Bytes32 transfer_id{};
  Bytes32 manifest_digest{};
  friend bool operator==(const AbortUpdate&, const AbortUpdate&) = default;
};

struct Reject {
  ManagementRejection rejection = ManagementRejection::Malformed;
  friend bool operator==(const Reject&, const Reject&) = default;
};

struct ArtifactManifest {
  Bytes32 transfer_id{};                        // equals the manifest body's request_id
  AdminSigningIdentity admin_signing_identity;  // equals the manifest record's signer
  Bytes32 helper_challenge{};
  std::uint64_t helper_generation = 0;
  ReleaseVersion desired_version{};   // strictly greater than expected_version
  ReleaseVersion expected_version{};  // the version the host must be running
  Platform platform = Platform::Aarch64;
  std::uint64_t compressed_size = 0;    // 1 to 256 MiB
  std::uint64_t uncompressed_size = 0;  // 1 to 256 MiB
  std::uint32_t chunk_size = ARTIFACT_CHUNK_SIZE;
  std::uint32_t total_chunks = 0;  // ceil(compressed_size / chunk_size)
  Bytes32 compressed_blake3{};
  Bytes32 executable_blake3{};

  // Does this chunk fit the manifest: in range, at its offset, full unless last, and with
  // the given hash. InvalidArtifactBounds otherwise.
  std::expected<void, ManagementError> validate_chunk(std::uint32_t sequence, std::uint64_t offset,
                                                      platform::ByteView data,
                                                      const Bytes32& chunk_blake3) const;

  friend bool operator==(const ArtifactManifest&, const ArtifactManifest&) = default;
};

// The ten payloads in wire order: the variant index plus 1 is the union tag.
using ManagementPayload = std::variant<InfoRequest, HostInfo, BeginUpdate, ResumeUpdate, ArtifactChunk,
                                       CommitUpdate, UpdateAck, AbortUpdate, Reject, ArtifactManifest>;

struct ManagementBody {
  HostIdentity host_identity;
  TransportIdentity transport_identity;
  Bytes32 request_id{};
  std::optional<Bytes32> boot_nonce{};
  std::uint64_t request_sequence = 0;
  ManagementPayload payload;
  ManagementDomain domain = ManagementDomain::Message;

  friend bool operator==(const ManagementBody&, const ManagementBody&) = default;
};

// A record that passed every check of the decoder.
struct SignedManagementRequest {
  std::vector<std::uint8_t> encoded;     // the whole record as received or built
  std::vector<std::uint8_t> body_bytes;  // exactly the signed body bytes
  ManagementBody body;
  Bytes32 signer{};  // passed the domain's signer rule

  // BLAKE3 of body_bytes.
  ManagementDigest digest() const;

  // For a decoded Manifest-domain record: meant for this host and transport identity and
  // signed by its own admin signing identity. InvalidDomain, WrongTarget, InvalidPayload
  // or UnauthorizedSigner otherwise.
  std::expected<std::reference_wrapper<const ArtifactManifest>, ManagementError> validate_manifest_target(
      const HostIdentity& host, const TransportIdentity& transport) const;
};

}  // namespace relay_lib::vpn_management
