#pragma once
// Reading and writing the integers and byte runs that QUIC wire formats are made of.
// Decoders check the length before every read and report a short input as UnexpectedEnd.

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <vector>

#include "platform/bytes.hpp"

namespace veltra_proto {

using platform::ByteView;
using platform::MutableByteView;

// The input ended before the value did.
struct UnexpectedEnd {
  friend bool operator==(UnexpectedEnd, UnexpectedEnd) = default;
};

inline std::ostream& operator<<(std::ostream& out, UnexpectedEnd) { return out << "UnexpectedEnd"; }

// The largest value a variable-length integer can carry (RFC 9000 §16).
inline constexpr std::uint64_t VARINT_MAX = (std::uint64_t{1} << 62) - 1;

// Encoded size of a variable-length integer in its shortest form.
constexpr std::size_t varint_size(std::uint64_t value) {
  if (value < (std::uint64_t{1} << 6)) return 1;
  if (value < (std::uint64_t{1} << 14)) return 2;
  if (value < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

// A read position over borrowed bytes. Every read either consumes exactly what it returns
// or fails with UnexpectedEnd.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(ByteView data) : data_(data) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return data_.size() - position_; }
  bool has_remaining() const { return position_ < data_.size(); }
  ByteView rest() const { return data_.subspan(position_); }
  ByteView data() const { return data_; }

  // Skips n bytes; n must not exceed remaining().
  void advance(std::size_t n) {
    assert(n <= remaining());
    position_ += n;
  }

  std::expected<std::uint8_t, UnexpectedEnd> get_u8() {
    if (position_ >= data_.size()) return std::unexpected(UnexpectedEnd{});
    return data_[position_++];
  }
  std::expected<std::uint16_t, UnexpectedEnd> get_u16() { return get_be<std::uint16_t>(); }
  std::expected<std::uint32_t, UnexpectedEnd> get_u32() { return get_be<std::uint32_t>(); }
  std::expected<std::uint64_t, UnexpectedEnd> get_u64() { return get_be<std::uint64_t>(); }

  // The next n bytes as a view into the input.
  std::expected<ByteView, UnexpectedEnd> take(std::size_t n) {
    if (n > remaining()) return std::unexpected(UnexpectedEnd{});
    ByteView out = data_.subspan(position_, n);
    position_ += n;
    return out;
  }

  // A variable-length integer in any of its four lengths; a value written with more bytes
  // than needed reads as the same value. When the first byte promises more bytes than
  // remain, that byte stays consumed.
  std::expected<std::uint64_t, UnexpectedEnd> get_var() {
    if (position_ >= data_.size()) return std::unexpected(UnexpectedEnd{});
    std::uint8_t first = data_[position_++];
    std::size_t extra = (std::size_t{1} << (first >> 6)) - 1;
    std::uint64_t value = first & 0x3f;
    if (extra == 0) return value;
    if (extra > remaining()) return std::unexpected(UnexpectedEnd{});
    for (std::size_t i = 0; i < extra; ++i) value = (value << 8) | data_[position_ + i];
    position_ += extra;
    return value;
  }

 private:
  template <std::unsigned_integral T>
  std::expected<T, UnexpectedEnd> get_be() {
    if (sizeof(T) > remaining()) return std::unexpected(UnexpectedEnd{});
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | data_[position_ + i]);
    position_ += sizeof(T);
    return value;
  }

  ByteView data_;
  std::size_t position_ = 0;
};

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t value) { out.push_back(value); }

template <std::unsigned_integral T>
void put_be(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) { put_be(out, value); }
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { put_be(out, value); }
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) { put_be(out, value); }

inline void put_bytes(std::vector<std::uint8_t>& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends the shortest encoding of value. A value above VARINT_MAX is a caller fault:
// peer input never reaches here unchecked.
inline void put_var(std::vector<std::uint8_t>& out, std::uint64_t value) {
  assert(value <= VARINT_MAX);
  switch (varint_size(value)) {
    case 1: out.push_back(static_cast<std::uint8_t>(value)); break;
    case 2: put_u16(out, static_cast<std::uint16_t>(0x4000 | value)); break;
    case 4: put_u32(out, static_cast<std::uint32_t>(0x8000'0000u | value)); break;
    default: put_u64(out, 0xc000'0000'0000'0000ull | value); break;
  }
}

// A value with a wire form: decoded from a cursor, encoded by appending.
template <class T>
concept Codec = requires(const T value, Cursor& cursor, std::vector<std::uint8_t>& out) {
  { T::decode(cursor) } -> std::same_as<std::expected<T, UnexpectedEnd>>;
  value.encode(out);
};

}  // namespace veltra_proto
