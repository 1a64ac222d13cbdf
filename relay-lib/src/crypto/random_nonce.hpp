#pragma once
// Random AES-GCM nonces for payloads sealed under a random nonce.

#include "relay_lib/crypto/primitives.hpp"

namespace relay_lib::crypto::detail {

// 12 bytes from the secure random source, never handed out twice in this process or in a
// child forked from it.
GcmNonce random_nonce();

}  // namespace relay_lib::crypto::detail
