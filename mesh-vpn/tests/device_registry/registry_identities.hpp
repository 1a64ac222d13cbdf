#pragma once
// Identities and UUIDs made from numbers, for the device registry's tests and benchmark.

#include <array>
#include <cstdint>
#include <string>

#include "device_registry/registry.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace mesh_vpn::device_registry::testing {

// The identity text of the key whose 32-byte seed starts with the number's two bytes.
inline std::string identity_of(std::uint32_t number) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5A);
  seed[0] = static_cast<std::uint8_t>(number);
  seed[1] = static_cast<std::uint8_t>(number >> 8);
  seed[2] = static_cast<std::uint8_t>(number >> 16);
  const auto key = relay_lib::crypto::SigningKey::from_bytes(seed);
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
}

inline std::string host_identity() { return identity_of(0xFFFFFF); }

// A UUID made of the number, never nil.
inline Uuid uuid_of(std::uint32_t number, std::uint8_t kind) {
  Uuid uuid{};
  uuid[0] = kind;
  uuid[12] = static_cast<std::uint8_t>(number >> 24);
  uuid[13] = static_cast<std::uint8_t>(number >> 16);
  uuid[14] = static_cast<std::uint8_t>(number >> 8);
  uuid[15] = static_cast<std::uint8_t>(number);
  return uuid;
}

}  // namespace mesh_vpn::device_registry::testing
