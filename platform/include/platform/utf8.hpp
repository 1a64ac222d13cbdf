#pragma once
// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated or stray sequences; and the lossy reading that replaces what the
// strict check refuses.

#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace platform {

bool is_valid_utf8(ByteView bytes) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept { return is_valid_utf8(as_bytes(text)); }

// The bytes with every invalid sequence replaced by U+FFFD: one replacement for each maximal
// prefix of a sequence that cannot be completed, or for a byte that starts none (the
// Unicode standard's substitution of maximal subparts). Valid text comes back unchanged.
std::string lossy_utf8(ByteView bytes);

inline std::string lossy_utf8(std::string_view text) {
  return lossy_utf8(as_bytes(text));
}

}  // namespace platform
