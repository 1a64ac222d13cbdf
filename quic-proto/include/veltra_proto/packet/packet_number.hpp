#pragma once
// Truncated packet numbers (RFC 9000 §17.1, Appendix A).

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <vector>

#include "veltra_proto/coding.hpp"

namespace veltra_proto::packet {

class PacketNumber {
 public:
  enum class Width : std::uint8_t { U8 = 1, U16 = 2, U24 = 3, U32 = 4 };

  constexpr PacketNumber() = default;
  constexpr PacketNumber(Width width, std::uint32_t truncated) : width_(width), value_(truncated) {}

  // The width for sending packet number n when the peer has acknowledged up to
  // largest_acked: twice the distance must fit. Nothing when even 4 bytes cannot carry it;
  // such a packet must not be sent.
  static std::optional<PacketNumber> for_send(std::uint64_t n, std::optional<std::uint64_t> largest_acked);

  std::size_t len() const { return static_cast<std::size_t>(width_); }
  // What the two low bits of the first byte carry.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(len() - 1); }
  std::uint32_t truncated() const { return value_; }
  Width width() const { return width_; }

  void encode(std::vector<std::uint8_t>& out) const;
  static std::expected<PacketNumber, UnexpectedEnd> decode(std::size_t len, Cursor& cursor);

  // The full number closest to expected (the largest received plus one).
  std::uint64_t expand(std::uint64_t expected) const;

  friend bool operator==(const PacketNumber&, const PacketNumber&) = default;

 private:
  Width width_ = Width::U8;
  std::uint32_t value_ = 0;
};

std::ostream& operator<<(std::ostream& out, const PacketNumber& number);

}  // namespace veltra_proto::packet
