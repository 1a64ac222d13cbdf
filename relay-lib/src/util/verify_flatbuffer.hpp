#pragma once
// The one place where this library's record decoders verify a FlatBuffers buffer: a size
// cap checked before anything is read, then the FlatBuffers verifier with explicit depth
// and table limits. Failures are described in text, never by aborting.

#include <cstdint>
#include <expected>
#include <string>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"

namespace relay_lib::util {

struct VerifierLimits {
  std::uint32_t max_depth = 64;
  std::uint32_t max_tables = 1'000'000;
  std::uint64_t max_size = std::uint64_t{1} << 31;
};

inline constexpr std::string_view TOO_SHORT_DESCRIPTION = "buffer is too short for its root offset (range out of bounds)";
inline constexpr std::string_view TOO_LARGE_DESCRIPTION = "buffer exceeds the verifier's size limit";
inline constexpr std::string_view INVALID_DESCRIPTION = "buffer failed verification (out of range, misaligned, unterminated or over the depth or table limit)";

// The verified root table of `bytes` (identifiers are the caller's to check).
template <class Root>
std::expected<const Root*, std::string> verify_root(platform::ByteView bytes, const VerifierLimits& limits) {
  if (bytes.size() > limits.max_size || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return std::unexpected(std::string(TOO_LARGE_DESCRIPTION));
  }
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) return std::unexpected(std::string(TOO_SHORT_DESCRIPTION));
  flatbuffers::Verifier::Options options;
  options.max_depth = limits.max_depth;
  options.max_tables = limits.max_tables;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), options);
  if (!verifier.VerifyBuffer<Root>(nullptr)) return std::unexpected(std::string(INVALID_DESCRIPTION));
  return flatbuffers::GetRoot<Root>(bytes.data());
}

}  // namespace relay_lib::util
