#pragma once
// Ed25519 identity keys (RFC 8032). Every participant of the mesh is one of these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/error.hpp"

namespace relay_lib::crypto {

inline constexpr std::size_t PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t SEED_LEN = 32;
inline constexpr std::size_t SIGNATURE_LEN = 64;

using PublicKeyBytes = std::array<std::uint8_t, PUBLIC_KEY_LEN>;
using Signature = std::array<std::uint8_t, SIGNATURE_LEN>;

// An Ed25519 public key: its 32-byte encoding and the curve point it decompresses to.
// One exists for every encoding that names a curve point; small-order and non-canonical
// encodings are kept as given (signatures are checked as RFC 8032 section 5.1.7 says,
// without the "strict" refusals). Copies share one immutable key.
class VerifyingKey {
 public:
  // "Invalid Ed25519 public key" when the bytes name no curve point (or are not 32).
  static std::expected<VerifyingKey, CryptoError> from_bytes(
      std::span<const std::uint8_t, PUBLIC_KEY_LEN> bytes);
  // As from_bytes, for a run whose length is not known to be 32.
  static std::expected<VerifyingKey, CryptoError> from_slice(platform::ByteView bytes);

  const PublicKeyBytes& as_bytes() const;
  // The reduced Edwards y-coordinate, little-endian (equal to as_bytes() without the sign
  // bit for every canonical encoding).
  const std::array<std::uint8_t, 32>& point_y() const;

  // Success, or "Signature verification failed" (a signature that is not 64 bytes fails too).
  std::expected<void, CryptoError> verify(platform::ByteView message, platform::ByteView signature) const;

  friend bool operator==(const VerifyingKey& a, const VerifyingKey& b) { return a.as_bytes() == b.as_bytes(); }

 private:
  struct Impl;
  explicit VerifyingKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend class SigningKey;

  std::shared_ptr<const Impl> impl_;
};

// An Ed25519 signing key: the 32-byte secret seed with its verifying key. Copies share
// one immutable key, released (and wiped) with its last holder. Not printable.
class SigningKey {
 public:
  static SigningKey from_bytes(std::span<const std::uint8_t, SEED_LEN> seed);

  Signature sign(platform::ByteView message) const;
  const VerifyingKey& verifying_key() const;

  // The seed, for the identity key file and for the X25519 conversion only.
  std::span<const std::uint8_t, SEED_LEN> expose_seed() const;

 private:
  struct Impl;
  explicit SigningKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

}  // namespace relay_lib::crypto

template <>
struct std::hash<relay_lib::crypto::VerifyingKey> {
  std::size_t operator()(const relay_lib::crypto::VerifyingKey& key) const noexcept;
};
