#pragma once
// BLAKE3: plain, keyed and key-derivation hashing over the official C implementation.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

#include "platform/bytes.hpp"

namespace platform::blake3 {

inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t KEY_LEN = 32;

using Hash = std::array<std::uint8_t, HASH_LEN>;
using Key = std::array<std::uint8_t, KEY_LEN>;

// An incremental hasher. It is copyable: a copy continues from the same state, which lets
// callers hash a common prefix once. It does not wipe itself (hot paths hash millions of
// short inputs); a holder of a secret key calls wipe() when done.
class Hasher {
 public:
  Hasher();
  static Hasher keyed(std::span<const std::uint8_t, KEY_LEN> key);
  static Hasher derive_key(std::string_view context);


  Hasher& update(ByteView bytes);
  Hasher& update(std::string_view text) { return update(as_bytes(text)); }
  Hash finalize() const;
  // Extendable output: fills out with the output stream starting at byte seek.
  void finalize_xof(MutableByteView out, std::uint64_t seek = 0) const;
  // Back to the state right after construction (the key or context is kept).
  void reset();
  // Overwrites the state, key included; the hasher must be re-created before reuse.
  void wipe();

 private:
  struct Tag {};
  explicit Hasher(Tag);

  ::blake3_hasher state_;
};

Hash hash(ByteView bytes);
Hash keyed_hash(std::span<const std::uint8_t, KEY_LEN> key, ByteView bytes);
// Key derivation: a 32-byte key from a context string and key material.
Hash derive_key(std::string_view context, ByteView material);

}  // namespace platform::blake3
