#pragma once
// The recipient both session-establishment fuzz targets feed: fixed owner and recipient
// identities and one pending session waiting for an establishment.

#include <array>
#include <chrono>
#include <cstdint>

#include "relay_lib/crypto/session/establishment.hpp"

namespace session_fixture {

using namespace relay_lib::crypto;
using namespace relay_lib::crypto::session;

inline SigningKey key_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return SigningKey::from_bytes(seed);
}

inline const SigningKey& recipient() {
  static const SigningKey key = key_of(2);
  return key;
}

inline const PendingReceiveSession& pending() {
  static const PendingReceiveSession session = *PendingReceiveSession::with_challenge(
      key_of(1).verifying_key(), recipient().verifying_key(), SessionBinding{}, Challenge{}, std::chrono::hours(1));
  return session;
}

}  // namespace session_fixture
