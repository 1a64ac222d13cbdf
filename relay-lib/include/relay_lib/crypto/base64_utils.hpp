#pragma once
// The key-text codec: URL-safe base64 without padding out, and a tolerant reader in
// (surrounding white space, trailing "=", and the standard alphabet are accepted).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/error.hpp"

namespace relay_lib::crypto::base64_utils {

std::string bytes_to_base64(platform::ByteView bytes);

// Trims Unicode white space at both ends and every trailing "=", then decodes strictly
// with the URL-safe alphabet and, failing that, with the standard one. The error text is
// that of the standard-alphabet attempt.
std::expected<std::vector<std::uint8_t>, CryptoError> base64_to_bytes(std::string_view text);

}  // namespace relay_lib::crypto::base64_utils
