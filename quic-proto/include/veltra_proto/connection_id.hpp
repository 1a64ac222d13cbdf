#pragma once
// A QUIC connection identifier: 0 to 20 bytes held inline, copied freely.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "veltra_proto/coding.hpp"

namespace veltra_proto {

class ConnectionId {
 public:
  // The largest connection id length of QUIC version 1 (RFC 9000 §17.2).
  static constexpr std::size_t MAX_SIZE = 20;

  constexpr ConnectionId() = default;
  // bytes must hold at most MAX_SIZE bytes.
  explicit ConnectionId(ByteView bytes) {
    assert(bytes.size() <= MAX_SIZE);
    len_ = static_cast<std::uint8_t>(std::min(bytes.size(), MAX_SIZE));
    std::copy_n(bytes.begin(), len_, bytes_.begin());
  }

  // Reads exactly len bytes. The caller has checked that len is at most MAX_SIZE and that
  // the cursor holds that many bytes.
  static ConnectionId from_buf(Cursor& cursor, std::size_t len) {
    assert(len <= MAX_SIZE && len <= cursor.remaining());
    ConnectionId id(cursor.rest().first(len));
    cursor.advance(len);
    return id;
  }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const std::uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return {bytes_.data(), len_}; }
  operator ByteView() const { return view(); }

  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin());
  }
  friend std::strong_ordering operator<=>(const ConnectionId& a, const ConnectionId& b) {
    return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.begin() + a.len_,
                                                  b.bytes_.begin(), b.bytes_.begin() + b.len_);
  }

 private:
  std::uint8_t len_ = 0;
  std::array<std::uint8_t, MAX_SIZE> bytes_{};
};

// Lower-case hex without separators; also the form used in log fields.
std::string to_string(const ConnectionId& id);
// The bytes as a bracketed list of decimal numbers: "[10, 11, 12, 255]".
std::string debug_string(const ConnectionId& id);
std::ostream& operator<<(std::ostream& out, const ConnectionId& id);

}  // namespace veltra_proto

template <>
struct std::hash<veltra_proto::ConnectionId> {
  std::size_t operator()(const veltra_proto::ConnectionId& id) const noexcept;
};
