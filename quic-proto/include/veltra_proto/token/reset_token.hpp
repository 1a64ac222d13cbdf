#pragma once
// Stateless-reset tokens (RFC 9000 §10.3): 16 bytes derived from a connection identifier
// with the endpoint's reset key. Every comparison takes the same time wherever the bytes
// differ, so a guess cannot be refined byte by byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/bytes.hpp"
#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/crypto/keys.hpp"

namespace veltra_proto {

// Zero when the two runs (of equal length) are equal, non-zero otherwise; combines every
// byte pair, with no early exit. Callers pass equal lengths only.
std::uint8_t constant_time_ne(platform::ByteView a, platform::ByteView b);

class ResetToken {
 public:
  static constexpr std::size_t SIZE = 16;

  // The first 16 bytes of the key's signature of the identifier's bytes.
  ResetToken(const crypto::HmacKey& key, const ConnectionId& id);
  explicit ResetToken(std::span<const std::uint8_t, SIZE> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

  std::span<const std::uint8_t, SIZE> bytes() const { return bytes_; }

  friend bool operator==(const ResetToken& a, const ResetToken& b) {
    return constant_time_ne(a.bytes_, b.bytes_) == 0;
  }

 private:
  std::array<std::uint8_t, SIZE> bytes_{};
};

}  // namespace veltra_proto

template <>
struct std::hash<veltra_proto::ResetToken> {
  std::size_t operator()(const veltra_proto::ResetToken& token) const noexcept;
};
