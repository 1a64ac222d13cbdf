#pragma once
// What stream operations report to the application (the peer's misbehaviour is a
// TransportError instead, which closes the connection).

#include <cstdint>
#include <ostream>
#include <string>

#include "veltra_proto/varint.hpp"

namespace veltra_proto::connection::streams {

// The stream does not exist (never opened, or already finished, reset or freed).
struct ClosedStream {
  friend bool operator==(ClosedStream, ClosedStream) = default;
};

// A write that could not take a byte. Blocked is not final: the writer is woken later.
struct StreamWriteError {
  enum class Kind : std::uint8_t { Blocked, Stopped, ClosedStream };
  Kind kind = Kind::Blocked;
  VarInt error_code;  // Stopped: the peer's STOP_SENDING code

  static StreamWriteError blocked() { return {Kind::Blocked, {}}; }
  static StreamWriteError stopped(VarInt code) { return {Kind::Stopped, code}; }
  static StreamWriteError closed_stream() { return {Kind::ClosedStream, {}}; }
  friend bool operator==(const StreamWriteError&, const StreamWriteError&) = default;
};

struct StreamFinishError {
  enum class Kind : std::uint8_t { Stopped, ClosedStream };
  Kind kind = Kind::ClosedStream;
  VarInt error_code;  // Stopped

  static StreamFinishError stopped(VarInt code) { return {Kind::Stopped, code}; }
  static StreamFinishError closed_stream() { return {Kind::ClosedStream, {}}; }
  friend bool operator==(const StreamFinishError&, const StreamFinishError&) = default;
};

// A read could not start.
enum class StreamReadableError : std::uint8_t { ClosedStream, IllegalOrderedRead };

// A started read found nothing to hand out.
struct StreamReadError {
  enum class Kind : std::uint8_t { Blocked, Reset };
  Kind kind = Kind::Blocked;
  VarInt error_code;  // Reset: the peer's RESET_STREAM code

  static StreamReadError blocked() { return {Kind::Blocked, {}}; }
  static StreamReadError reset(VarInt code) { return {Kind::Reset, code}; }
  friend bool operator==(const StreamReadError&, const StreamReadError&) = default;
};

// "closed stream".
std::string to_string(ClosedStream);
// "blocked", "stopped by peer: error 7", "closed stream".
std::string to_string(const StreamWriteError& error);
std::string to_string(const StreamFinishError& error);
// "closed stream", "ordered read after unordered read".
std::string to_string(StreamReadableError error);
// "blocked", "reset by peer: error 7".
std::string to_string(const StreamReadError& error);

std::ostream& operator<<(std::ostream& out, ClosedStream error);
std::ostream& operator<<(std::ostream& out, const StreamWriteError& error);
std::ostream& operator<<(std::ostream& out, const StreamFinishError& error);
std::ostream& operator<<(std::ostream& out, StreamReadableError error);
std::ostream& operator<<(std::ostream& out, const StreamReadError& error);

}  // namespace veltra_proto::connection::streams
