#pragma once
// The one error of the management records and their transport, and the refusal codes that
// answers carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay_lib::vpn_management {

enum class ManagementErrorKind : std::uint8_t {
  Malformed,
  Oversized,
  InvalidSignature,
  InvalidIdentity,
  UnsupportedProtocol,
  InvalidDomain,
  InvalidPayload,
  WrongTarget,
  UnauthorizedTransport,
  UnauthorizedSigner,
  StaleBoot,
  ReplayRejected,
  InvalidReleaseVersion,
  InvalidArtifactBounds,
  TimedOut,
  Cancelled,
  Transport,  // carries a text
  Closed,
  Busy,
};

// A kind, plus the text of a Transport error. A kind converts implicitly, so that
// `std::unexpected(ManagementErrorKind::Malformed)` is a ManagementError.
struct ManagementError {
  ManagementErrorKind kind;
  std::string transport_detail;

  ManagementError(ManagementErrorKind error_kind) : kind(error_kind) {}  // NOLINT: implicit by design
  static ManagementError transport(std::string detail) {
    ManagementError error(ManagementErrorKind::Transport);
    error.transport_detail = std::move(detail);
    return error;
  }

  friend bool operator==(const ManagementError&, const ManagementError&) = default;
};

// The display text, e.g. "management record is malformed".
std::string to_string(const ManagementError& error);
// The variant name; Transport adds its text quoted in parentheses.
std::string debug_string(const ManagementError& error);

// The refusal code of an answer. On the wire it is the value plus 1; 0 means none.
enum class ManagementRejection : std::uint8_t {
  UnauthorizedTransport,
  UnauthorizedSigner,
  WrongTarget,
  UnsupportedProtocol,
  UnsupportedPlatform,
  WrongRole,
  ManagementDisabled,
  HelperUnavailable,
  Malformed,
  Oversized,
  InvalidSignature,
  StaleBoot,
  ChallengeExpired,
  ReplayRejected,
  TransferUnknown,
  Restarted,
  Busy,
  ManifestConflict,
  VersionConflict,
  DowngradeRejected,
  OutOfOrder,
  InvalidOffset,
  ChunkHashMismatch,
  ArtifactHashMismatch,
  SizeMismatch,
  CompressionInvalid,
  CapacityExceeded,
  StorageFailure,
  SelfTestFailed,
  ApplyFailed,
  RollbackFailed,
  TimedOut,
  Cancelled,
};

inline constexpr std::uint8_t REJECTION_WIRE_MAX = 33;

// The name, which is also the debug form.
std::string_view debug_string(ManagementRejection rejection);

// Wire code: 0 for none, else the value plus 1.
std::uint8_t rejection_to_wire(std::optional<ManagementRejection> rejection);
// 0 is none; 1 to 33 a rejection; anything above is not a rejection code (nothing is
// returned and `valid` is false).
struct DecodedRejection {
  bool valid;
  std::optional<ManagementRejection> rejection;
};
DecodedRejection rejection_from_wire(std::uint8_t code);

}  // namespace relay_lib::vpn_management
