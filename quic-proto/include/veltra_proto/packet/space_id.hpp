#pragma once
// The three packet-number spaces of a connection (RFC 9000 §12.3); the value indexes a
// connection's array of spaces.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace veltra_proto::packet {

enum class SpaceId : std::uint8_t { Initial = 0, Handshake = 1, Data = 2 };

inline constexpr std::size_t SPACE_COUNT = 3;

// The debug form: "Initial", "Handshake", "Data".
constexpr std::string_view to_string(SpaceId space) {
  switch (space) {
    case SpaceId::Initial: return "Initial";
    case SpaceId::Handshake: return "Handshake";
    case SpaceId::Data: return "Data";
  }
  return "Unknown";
}

inline std::ostream& operator<<(std::ostream& out, SpaceId space) { return out << to_string(space); }

}  // namespace veltra_proto::packet
