#pragma once
// The ECN field of the IP header (RFC 3168 §5): what a datagram is sent with and what it
// arrived with. Not-ECT is "no codepoint" (an empty optional) wherever one is optional.

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltra_proto {

enum class EcnCodepoint : std::uint8_t {
  Ect0 = 0b10,
  Ect1 = 0b01,
  Ce = 0b11,
};

// The codepoint in the two low bits of a TOS or traffic-class byte; none for Not-ECT.
constexpr std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits) {
  switch (bits & 0b11) {
    case 0b10:
      return EcnCodepoint::Ect0;
    case 0b01:
      return EcnCodepoint::Ect1;
    case 0b11:
      return EcnCodepoint::Ce;
    default:
      return std::nullopt;
  }
}

// The two ECN bits of a TOS or traffic-class byte; 0 (Not-ECT) for none.
constexpr std::uint8_t ecn_bits(std::optional<EcnCodepoint> ecn) {
  return ecn ? static_cast<std::uint8_t>(*ecn) : 0;
}

// "ECT(0)", "ECT(1)", "CE".
std::string_view to_string(EcnCodepoint ecn);

}  // namespace veltra_proto
