#pragma once
// Integers on the HTTP/3 wire: QUIC variable-length integers (RFC 9000 §16) for stream
// types and frames, and the prefixed integers of QPACK (RFC 9204 §4.1.1, RFC 7541 §5.1).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace h3_probe {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class ProbeError : std::uint8_t {
  Truncated,
  IntegerOverflow,
  BadHuffman,
  DynamicTableReference,
  UnknownStaticIndex,
  FieldSectionTooLarge,
  UnexpectedFrame,
  MissingHeaders,
  MissingPseudoHeader,
};

std::string_view to_string(ProbeError error);

// Appends value (below 2^62) in its shortest form.
void put_varint(Bytes& out, std::uint64_t value);
// Reads a variable-length integer off the front of in; nothing (in unchanged) when in
// ends inside it.
std::optional<std::uint64_t> take_varint(ByteView& in);

// Appends value as an integer with a prefix of prefix_bits (1 to 8) bits; flags holds the
// bits of the first byte above the prefix.
void put_prefixed(Bytes& out, std::uint8_t flags, unsigned prefix_bits, std::uint64_t value);
// Reads a prefixed integer whose first byte is the front of in.
std::expected<std::uint64_t, ProbeError> take_prefixed(ByteView& in, unsigned prefix_bits);

}  // namespace h3_probe
