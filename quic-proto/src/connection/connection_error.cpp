/*
 * Turns connection errors into text and maps a close frame from the peer to the matching error.
 * to_string gives a sentence for people, and operator<< prints the same one, while debug_string
 * puts the name of the kind in front of the details.
 */
#include "veltra_proto/connection/connection_error.hpp"

namespace veltra_proto::connection {

ConnectionError ConnectionError::from_close(const frame::Close& close) {
  // A close is either the transport's or the application's; with the first ruled out, the get
  // below must find the second.
  if (const auto* transport = std::get_if<frame::ConnectionClose>(&close)) return connection_closed(*transport);
  return application_closed(std::get<frame::ApplicationClose>(close));
}

std::string to_string(const ConnectionError& error) {
  using Kind = ConnectionError::Kind;
  // There is no default case, so compilers can warn when a new kind is missing here. A value
  // outside the enumeration falls through to an empty string.
  switch (error.kind()) {
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::TransportError:
      // The detail accessors are dereferenced unchecked, which holds only because each is used
      // under its own kind.
      return to_string(*error.transport_error());
    case Kind::ConnectionClosed:
      return "aborted by peer: " + frame::to_string(*error.connection_close());
    case Kind::ApplicationClosed:
      return "closed by peer: " + frame::to_string(*error.application_close());
    case Kind::Reset:
      return "reset by peer";
    case Kind::TimedOut:
      return "timed out";
    case Kind::LocallyClosed:
      return "closed";
    case Kind::CidsExhausted:
      return "CIDs exhausted";
  }
  return {};
}

std::string debug_string(const ConnectionError& error) {
  using Kind = ConnectionError::Kind;
  switch (error.kind()) {
    case Kind::VersionMismatch:
      return "VersionMismatch";
    case Kind::TransportError:
      return "TransportError(" + to_string(*error.transport_error()) + ")";
    case Kind::ConnectionClosed:
      return "ConnectionClosed(" + frame::to_string(*error.connection_close()) + ")";
    case Kind::ApplicationClosed:
      return "ApplicationClosed(" + frame::to_string(*error.application_close()) + ")";
    case Kind::Reset:
      return "Reset";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::LocallyClosed:
      return "LocallyClosed";
    case Kind::CidsExhausted:
      return "CidsExhausted";
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const ConnectionError& error) { return out << to_string(error); }

}  // namespace veltra_proto::connection
