#include "veltra_proto/packet/packet_number.hpp"

namespace veltra_proto::packet {

std::optional<PacketNumber> PacketNumber::for_send(std::uint64_t n, std::optional<std::uint64_t> largest_acked) {
  std::uint64_t base = largest_acked.value_or(0);
  std::uint64_t range = n > base ? (n - base) * 2 : 0;  // n < 2^62, so no overflow
  for (std::uint8_t width = 1; width <= 4; ++width) {
    if (range < (std::uint64_t{1} << (8 * width))) {
      std::uint64_t mask = (std::uint64_t{1} << (8 * width)) - 1;
      return PacketNumber(static_cast<Width>(width), static_cast<std::uint32_t>(n & mask));
    }
  }
  return std::nullopt;
}

void PacketNumber::encode(std::vector<std::uint8_t>& out) const {
  for (std::size_t i = len(); i-- > 0;) out.push_back(static_cast<std::uint8_t>(value_ >> (8 * i)));
}

std::expected<PacketNumber, UnexpectedEnd> PacketNumber::decode(std::size_t len, Cursor& cursor) {
  auto bytes = cursor.take(len);
  if (!bytes || len < 1 || len > 4) return std::unexpected(UnexpectedEnd{});
  std::uint32_t value = 0;
  for (std::uint8_t b : *bytes) value = (value << 8) | b;
  return PacketNumber(static_cast<Width>(len), value);
}

std::uint64_t PacketNumber::expand(std::uint64_t expected) const {
  const std::uint64_t window = std::uint64_t{1} << (8 * len());
  const std::uint64_t half = window / 2;
  const std::uint64_t candidate = (expected & ~(window - 1)) | value_;
  // The second condition keeps the result inside the packet-number space (RFC 9000 A.3).
  if (expected >= half && candidate <= expected - half && candidate < (std::uint64_t{1} << 62) - window) {
    return candidate + window;
  }
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

std::ostream& operator<<(std::ostream& out, const PacketNumber& number) {
  return out << "U" << number.len() * 8 << "(" << number.truncated() << ")";
}

}  // namespace veltra_proto::packet
