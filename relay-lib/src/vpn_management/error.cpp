#include "relay_lib/vpn_management/error.hpp"

#include <array>

#include "../util/debug_text.hpp"

namespace relay_lib::vpn_management {

namespace {

struct ErrorText {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<ErrorText, 19> ERROR_TEXTS = {{
    {"Malformed", "management record is malformed"},
    {"Oversized", "management record exceeds its encoded limit"},
    {"InvalidSignature", "management record has an invalid signature"},
    {"InvalidIdentity", "management record uses an invalid identity"},
    {"UnsupportedProtocol", "management record uses an unsupported protocol version"},
    {"InvalidDomain", "management record uses an invalid domain"},
    {"InvalidPayload", "management record uses an invalid payload"},
    {"WrongTarget", "management record targets another host"},
    {"UnauthorizedTransport", "management transport identity is not authorized"},
    {"UnauthorizedSigner", "management signing identity is not authorized"},
    {"StaleBoot", "management request boot nonce is stale"},
    {"ReplayRejected", "management request was replayed"},
    {"InvalidReleaseVersion", "management release version is invalid"},
    {"InvalidArtifactBounds", "management artifact bounds are invalid"},
    {"TimedOut", "management request timed out"},
    {"Cancelled", "management transport was cancelled"},
    {"Transport", "management transport is unavailable: "},
    {"Closed", "management request stream closed"},
    {"Busy", "management host is busy"},
}};

constexpr std::array<std::string_view, 33> REJECTION_NAMES = {
    "UnauthorizedTransport", "UnauthorizedSigner", "WrongTarget",          "UnsupportedProtocol",
    "UnsupportedPlatform",   "WrongRole",          "ManagementDisabled",   "HelperUnavailable",
    "Malformed",             "Oversized",          "InvalidSignature",     "StaleBoot",
    "ChallengeExpired",      "ReplayRejected",     "TransferUnknown",      "Restarted",
    "Busy",                  "ManifestConflict",   "VersionConflict",      "DowngradeRejected",
    "OutOfOrder",            "InvalidOffset",      "ChunkHashMismatch",    "ArtifactHashMismatch",
    "SizeMismatch",          "CompressionInvalid", "CapacityExceeded",     "StorageFailure",
    "SelfTestFailed",        "ApplyFailed",        "RollbackFailed",       "TimedOut",
    "Cancelled",
};

}  // namespace

std::string to_string(const ManagementError& error) {
  std::string text(ERROR_TEXTS.at(static_cast<std::size_t>(error.kind)).text);
  if (error.kind == ManagementErrorKind::Transport) text += error.transport_detail;
  return text;
}

std::string debug_string(const ManagementError& error) {
  std::string text(ERROR_TEXTS.at(static_cast<std::size_t>(error.kind)).name);
  if (error.kind == ManagementErrorKind::Transport) text += "(" + util::debug_quoted(error.transport_detail) + ")";
  return text;
}

std::string_view debug_string(ManagementRejection rejection) {
  return REJECTION_NAMES.at(static_cast<std::size_t>(rejection));
}

std::uint8_t rejection_to_wire(std::optional<ManagementRejection> rejection) {
  return rejection ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*rejection) + 1) : 0;
}

DecodedRejection rejection_from_wire(std::uint8_t code) {
  if (code == 0) return {true, std::nullopt};
  if (code > REJECTION_WIRE_MAX) return {false, std::nullopt};
  return {true, static_cast<ManagementRejection>(code - 1)};
}

}  // namespace relay_lib::vpn_management
