#pragma once
// The reasons a connection may end for when only its peer, the path or time act on it:
// nothing local closes it, so a local close or running out of identifiers is a fault.

#include "veltra_proto/connection/connection_error.hpp"

namespace veltra_proto::fuzz_support {

inline bool is_peer_caused_end(const ConnectionError& error) {
  switch (error.kind()) {
    case ConnectionError::Kind::TransportError:
    case ConnectionError::Kind::ConnectionClosed:
    case ConnectionError::Kind::ApplicationClosed:
    case ConnectionError::Kind::Reset:
    case ConnectionError::Kind::TimedOut:
      return true;
    default:
      return false;
  }
}

}  // namespace veltra_proto::fuzz_support
