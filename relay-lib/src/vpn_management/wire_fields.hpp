#pragma once
// The fields the management and lifecycle records share: byte lists, release versions,
// platform codes.

#include <cstring>
#include <expected>
#include <optional>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "relay_lib/vpn_management/error.hpp"
#include "relay_lib/vpn_management/identity.hpp"
#include "relay_lib/vpn_management/records.hpp"

namespace relay_lib::vpn_management::wire {

using ByteVector = flatbuffers::Vector<std::uint8_t>;

inline constexpr std::size_t BUILDER_START_BYTES = 4'096;
inline constexpr std::uint16_t MANAGEMENT_VERSION = 1;

template <class T>
using Result = std::expected<T, ManagementError>;

inline std::unexpected<ManagementError> fail(ManagementErrorKind error) {
  return std::unexpected(ManagementError(error));
}

inline platform::ByteView view(const ByteVector* vector) {
  return vector == nullptr ? platform::ByteView{} : platform::ByteView{vector->data(), vector->size()};
}

// A list that must be exactly 32 bytes: Malformed otherwise.
inline Result<Bytes32> fixed32(const ByteVector* vector) {
  if (vector == nullptr || vector->size() != 32) return fail(ManagementErrorKind::Malformed);
  Bytes32 out;
  std::memcpy(out.data(), vector->data(), out.size());
  return out;
}

// An optional list that, when present, must be exactly 32 bytes.
inline Result<std::optional<Bytes32>> optional32(const ByteVector* vector) {
  if (vector == nullptr) return std::optional<Bytes32>();
  auto bytes = fixed32(vector);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<Bytes32>(*bytes);
}

// A release-version table of either schema; an absent table reads as 0.0.0.
template <class Table>
ReleaseVersion release_version(const Table* version) {
  if (version == nullptr) return {};
  return ReleaseVersion{version->major(), version->minor(), version->patch()};
}

// Platforms travel as 1 and 2.
inline std::optional<Platform> platform_from_wire(std::uint8_t code) {
  if (code == 1 || code == 2) return static_cast<Platform>(code - 1);
  return std::nullopt;
}

inline std::uint8_t platform_to_wire(Platform platform) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(platform) + 1);
}

inline flatbuffers::Offset<ByteVector> bytes_vector(flatbuffers::FlatBufferBuilder& builder, platform::ByteView bytes) {
  return builder.CreateVector(bytes.data(), bytes.size());
}

}  // namespace relay_lib::vpn_management::wire
