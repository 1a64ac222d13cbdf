#pragma once
// Stream identifiers (RFC 9000 §2.1) with the stream direction and the endpoint role.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace veltra_proto {

// Which end of a connection: it decides which stream ids a side opens.
enum class Side : std::uint8_t { Client = 0, Server = 1 };

enum class Dir : std::uint8_t { Bi = 0, Uni = 1 };

constexpr Side operator!(Side side) { return side == Side::Client ? Side::Server : Side::Client; }

// "Client" or "Server".
std::string_view debug_name(Side side);
// "Bi" or "Uni".
std::string_view debug_name(Dir dir);
// "bidirectional" or "unidirectional".
std::string_view to_string(Dir dir);
std::ostream& operator<<(std::ostream& out, Side side);
std::ostream& operator<<(std::ostream& out, Dir dir);

class StreamId {
 public:
  constexpr StreamId() = default;
  explicit constexpr StreamId(std::uint64_t value) : value_(value) {}
  constexpr StreamId(Side initiator, Dir dir, std::uint64_t index)
      : value_((index << 2) | (static_cast<std::uint64_t>(dir) << 1) | static_cast<std::uint64_t>(initiator)) {}

  constexpr Side initiator() const { return (value_ & 1) == 0 ? Side::Client : Side::Server; }
  constexpr Dir dir() const { return (value_ & 2) == 0 ? Dir::Bi : Dir::Uni; }
  constexpr std::uint64_t index() const { return value_ >> 2; }
  constexpr std::uint64_t value() const { return value_; }

  friend constexpr auto operator<=>(StreamId, StreamId) = default;

 private:
  std::uint64_t value_ = 0;
};

// "server unidirectional stream 3".
std::string to_string(StreamId id);
// "StreamId(15)".
std::string debug_string(StreamId id);
std::ostream& operator<<(std::ostream& out, StreamId id);

}  // namespace veltra_proto

template <>
struct std::hash<veltra_proto::StreamId> {
  std::size_t operator()(veltra_proto::StreamId id) const noexcept { return std::hash<std::uint64_t>{}(id.value()); }
};
