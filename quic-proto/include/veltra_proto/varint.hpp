#pragma once
// The QUIC variable-length integer (RFC 9000 §16): an unsigned value below 2^62.

#include <compare>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "veltra_proto/coding.hpp"

namespace veltra_proto {

// Building a VarInt from a value above VarInt::MAX.
struct VarIntBoundsExceeded {
  friend bool operator==(VarIntBoundsExceeded, VarIntBoundsExceeded) = default;
};

inline std::ostream& operator<<(std::ostream& out, VarIntBoundsExceeded) { return out << "VarIntBoundsExceeded"; }

class VarInt {
 public:
  static constexpr std::uint64_t MAX = VARINT_MAX;

  constexpr VarInt() = default;
  static constexpr VarInt from_u32(std::uint32_t value) { return VarInt(value); }
  static constexpr std::expected<VarInt, VarIntBoundsExceeded> from_u64(std::uint64_t value) {
    if (value > MAX) return std::unexpected(VarIntBoundsExceeded{});
    return VarInt(value);
  }
  // For constants known to be in range.
  static consteval VarInt constant(std::uint64_t value) {
    if (value > MAX) throw "VarInt constant out of range";
    return VarInt(value);
  }

  constexpr std::uint64_t into_inner() const { return value_; }
  // Encoded size in bytes.
  constexpr std::size_t size() const { return varint_size(value_); }

  static std::expected<VarInt, UnexpectedEnd> decode(Cursor& cursor) {
    auto value = cursor.get_var();
    if (!value) return std::unexpected(value.error());
    return VarInt(*value);
  }
  void encode(std::vector<std::uint8_t>& out) const { put_var(out, value_); }

  friend constexpr auto operator<=>(VarInt, VarInt) = default;

 private:
  explicit constexpr VarInt(std::uint64_t value) : value_(value) {}
  std::uint64_t value_ = 0;
};

static_assert(Codec<VarInt>);

inline std::string to_string(VarInt value) { return std::to_string(value.into_inner()); }

// Decimal by default; follows the stream's hex and uppercase flags when they are set.
inline std::ostream& operator<<(std::ostream& out, VarInt value) { return out << value.into_inner(); }

}  // namespace veltra_proto

template <>
struct std::hash<veltra_proto::VarInt> {
  std::size_t operator()(veltra_proto::VarInt value) const noexcept {
    return std::hash<std::uint64_t>{}(value.into_inner());
  }
};
