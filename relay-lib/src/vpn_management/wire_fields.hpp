#pragma once
// Reading the byte-list fields of the management and lifecycle records.

#include <cstring>
#include <expected>
#include <optional>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "relay_lib/vpn_management/error.hpp"
#include "relay_lib/vpn_management/identity.hpp"

namespace relay_lib::vpn_management::wire {

using ByteVector = flatbuffers::Vector<std::uint8_t>;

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

}  // namespace relay_lib::vpn_management::wire
