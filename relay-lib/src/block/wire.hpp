#pragma once
// Internal: verifying BlockWire buffers and reading their fields in place.

#include <expected>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/block/error.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/schema/block_generated.h"

namespace relay_lib::block::wire {

using VerifiedBlock = platform::Verified<korvanemesh::block::BlockWire>;

// Verifies the bytes as a BlockWire root (depth 64, 1,000,000 tables, below 2^31 bytes,
// terminated UTF-8 strings). Fails with Wire and the verifier's description.
std::expected<VerifiedBlock, BlockError> verify(platform::ByteView bytes);

template <class Vector>
platform::ByteView view(const Vector* vector) {
  if (vector == nullptr) return {};
  return {vector->data(), vector->size()};
}

// The raw mode byte: a bool slot can carry any byte, and 2 must be refused, not read as true.
inline std::uint8_t express_byte(const korvanemesh::block::BlockWire& root) {
  // Generated tables derive privately from flatbuffers::Table, at the same address.
  const auto& table = reinterpret_cast<const flatbuffers::Table&>(root);
  return table.GetField<std::uint8_t>(korvanemesh::block::BlockWire::VT_EXPRESS, 0);
}

// The difficulty of a verified block: "Missing difficulty", or the decoder's text.
std::expected<pow::Difficulty, BlockError> difficulty(const korvanemesh::block::BlockWire& root);

}  // namespace relay_lib::block::wire
