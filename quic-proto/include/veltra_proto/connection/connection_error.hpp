/*
 * Holds the reason a connection ended as a kind plus, for some kinds, the error or close frame
 * behind it. The constructors are private, so callers go through the named factories, and the
 * inline ones each pair a kind with its matching payload. Readers branch on the kind, then fetch
 * the payload through the pointer accessors.
 */
#pragma once
// Why a connection ended, as the application learns it.

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/transport_error.hpp"

namespace veltra_proto::connection {

class ConnectionError {
 public:
  enum class Kind : std::uint8_t {
    VersionMismatch,
    TransportError,
    ConnectionClosed,
    ApplicationClosed,
    Reset,
    TimedOut,
    LocallyClosed,
    CidsExhausted,
  };

  static ConnectionError version_mismatch() { return ConnectionError(Kind::VersionMismatch); }
  static ConnectionError transport(veltra_proto::TransportError error) {
    return ConnectionError(Kind::TransportError, std::move(error));
  }
  static ConnectionError connection_closed(frame::ConnectionClose close) {
    return ConnectionError(Kind::ConnectionClosed, std::move(close));
  }
  static ConnectionError application_closed(frame::ApplicationClose close) {
    return ConnectionError(Kind::ApplicationClosed, std::move(close));
  }
  // The peer's close frame, of either kind.
  static ConnectionError from_close(const frame::Close& close);
  static ConnectionError reset() { return ConnectionError(Kind::Reset); }
  static ConnectionError timed_out() { return ConnectionError(Kind::TimedOut); }
  static ConnectionError locally_closed() { return ConnectionError(Kind::LocallyClosed); }
  static ConnectionError cids_exhausted() { return ConnectionError(Kind::CidsExhausted); }

  Kind kind() const { return kind_; }
  // Null unless the detail holds this alternative, so a timed_out() value gives null here. The
  // pointer refers into this object and must not outlive it or an assignment to it.
  const veltra_proto::TransportError* transport_error() const {
    return std::get_if<veltra_proto::TransportError>(&detail_);
  }
  const frame::ConnectionClose* connection_close() const { return std::get_if<frame::ConnectionClose>(&detail_); }
  const frame::ApplicationClose* application_close() const {
    return std::get_if<frame::ApplicationClose>(&detail_);
  }

  // Both members count: reset() and timed_out() carry the same empty detail and differ by kind
  // alone.
  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;

 private:
  using Detail = std::variant<std::monostate, veltra_proto::TransportError, frame::ConnectionClose,
                              frame::ApplicationClose>;
  // Leaves detail_ at its first alternative, std::monostate, which must stay first for
  // payload-free kinds to start empty.
  explicit ConnectionError(Kind kind) : kind_(kind) {}
  // Decay strips references and const so that T names a variant alternative exactly. Nothing here
  // checks that kind matches the payload type; the calling factory must.
  template <class T>
  ConnectionError(Kind kind, T&& detail) : kind_(kind), detail_(std::in_place_type<std::decay_t<T>>, std::forward<T>(detail)) {}

  Kind kind_;
  Detail detail_;
};

// "peer doesn't implement any supported version", "aborted by peer: ...", "timed out", ...
std::string to_string(const ConnectionError& error);
// The variant name with its content: "TransportError(...)", "Reset".
std::string debug_string(const ConnectionError& error);
std::ostream& operator<<(std::ostream& out, const ConnectionError& error);

}  // namespace veltra_proto::connection

namespace veltra_proto {
using connection::ConnectionError;
}
