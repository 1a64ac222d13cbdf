/*
 * Writes and reads the two integer formats that the frame and QPACK code build on. Writers append
 * to a buffer. Readers advance the caller's view only once a whole integer has been read, so after
 * a failure the view is unchanged and the read can be retried with more bytes.
 */
#include "h3_probe/wire.hpp"

namespace h3_probe {

// With no default case, a compiler can warn when a new error has no text here.
std::string_view to_string(ProbeError error) {
  switch (error) {
    case ProbeError::Truncated: return "truncated";
    case ProbeError::IntegerOverflow: return "integer too large";
    case ProbeError::BadHuffman: return "invalid Huffman-coded string";
    case ProbeError::DynamicTableReference: return "reference to the QPACK dynamic table";
    case ProbeError::UnknownStaticIndex: return "unknown QPACK static table index";
    case ProbeError::FieldSectionTooLarge: return "field section too large";
    case ProbeError::UnexpectedFrame: return "frame not allowed here";
    case ProbeError::MissingHeaders: return "message without HEADERS";
    case ProbeError::MissingPseudoHeader: return "missing or malformed pseudo-header";
  }
  return "unknown error";
}

void put_varint(Bytes& out, std::uint64_t value) {
  // The base-2 logarithm of the size, giving 1, 2, 4 or 8 bytes; it fills the top two bits of the
  // first byte. 300 takes two bytes, 41 2c. A value of 2^62 or more would run into those bits.
  unsigned length_bits = value < (1u << 6) ? 0 : value < (1u << 14) ? 1 : value < (1u << 30) ? 2 : 3;
  std::size_t size = std::size_t{1} << length_bits;
  for (std::size_t i = 0; i < size; ++i) {
    auto byte = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    out.push_back(i == 0 ? static_cast<std::uint8_t>(byte | (length_bits << 6)) : byte);
  }
}

std::optional<std::uint64_t> take_varint(ByteView& in) {
  if (in.empty()) return std::nullopt;
  std::size_t size = std::size_t{1} << (in[0] >> 6);
  if (in.size() < size) return std::nullopt;
  std::uint64_t value = in[0] & 0x3f;
  for (std::size_t i = 1; i < size; ++i) value = (value << 8) | in[i];
  in = in.subspan(size);
  return value;
}

void put_prefixed(Bytes& out, std::uint8_t flags, unsigned prefix_bits, std::uint64_t value) {
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  // A prefix of all ones announces further bytes, so a value equal to max_prefix needs one as
  // well: 15 in 4 bits becomes 0f 00.
  if (value < max_prefix) {
    out.push_back(static_cast<std::uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
  value -= max_prefix;
  // Seven bits a byte, lowest first, with 0x80 on all but the last. 300 with a 7-bit prefix leaves
  // 173 and becomes 7f ad 01.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::expected<std::uint64_t, ProbeError> take_prefixed(ByteView& in, unsigned prefix_bits) {
  if (in.empty()) return std::unexpected(ProbeError::Truncated);
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  std::uint64_t value = in[0] & max_prefix;
  std::size_t at = 1;
  if (value == max_prefix) {
    for (unsigned shift = 0;; shift += 7) {
      if (at == in.size()) return std::unexpected(ProbeError::Truncated);
      // Nine continuation bytes carry 63 bits; anything longer is no sane length or index.
      if (shift > 56) return std::unexpected(ProbeError::IntegerOverflow);
      std::uint8_t byte = in[at++];
      // 7f ad 01 gives 127 + 45 + 128 = 300. The sum cannot wrap, as the largest shift let through
      // is 56.
      value += std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
  }
  in = in.subspan(at);
  return value;
}

}  // namespace h3_probe
