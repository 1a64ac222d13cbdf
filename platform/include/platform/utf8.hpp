#pragma once
// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated or stray sequences.

#include <string_view>

#include "platform/bytes.hpp"

namespace platform {

bool is_valid_utf8(ByteView bytes) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept { return is_valid_utf8(as_bytes(text)); }

}  // namespace platform
