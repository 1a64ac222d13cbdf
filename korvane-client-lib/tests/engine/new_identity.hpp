#pragma once
// A fresh signing identity in its text form, as engines and relays name each other.
// Shared by the engine's tests.

#include <string>

#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::network::engine_testing {

inline std::string new_identity() {
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first.verifying_key());
}

}  // namespace korvane_client_lib::network::engine_testing
