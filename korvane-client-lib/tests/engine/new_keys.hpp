#pragma once
// Fresh signing keys, and identities in the text form by which engines and relays name each
// other. Shared by the engine's tests.

#include <memory>
#include <string>

#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::network::engine_testing {

inline std::shared_ptr<const relay_lib::crypto::SigningKey> new_key() {
  return std::make_shared<const relay_lib::crypto::SigningKey>(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
}

inline std::string new_identity() {
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first.verifying_key());
}

}  // namespace korvane_client_lib::network::engine_testing
