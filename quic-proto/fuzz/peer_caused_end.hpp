#pragma once
// The reasons a connection may end for when only its peer, the path or time act on it:
// nothing local closes it, so a local close, running out of identifiers or an internal error
// is a fault. The exceptions are the internal errors a peer causes on purpose: data
// fragmented into more pieces than reassembly keeps.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "veltra_proto/connection/connection.hpp"
#include "veltra_proto/connection/connection_error.hpp"
#include "veltra_proto/connection/streams/recv.hpp"

namespace veltra_proto::fuzz_support {

inline bool is_peer_caused_internal_error(std::string_view reason) {
  return reason == connection::REASON_CRYPTO_TOO_MANY_GAPS || reason == connection::streams::REASON_TOO_MANY_GAPS;
}

inline bool is_peer_caused_end(const ConnectionError& error) {
  switch (error.kind()) {
    case ConnectionError::Kind::TransportError: {
      const TransportError& transport = *error.transport_error();
      return transport.code != transport_error::Code::INTERNAL_ERROR || is_peer_caused_internal_error(transport.reason);
    }
    case ConnectionError::Kind::ConnectionClosed:
    case ConnectionError::Kind::ApplicationClosed:
    case ConnectionError::Kind::Reset:
    case ConnectionError::Kind::TimedOut:
      return true;
    default:
      return false;
  }
}

// Aborts, naming the end, unless the peer, the path or time caused it.
inline void require_peer_caused_end(const ConnectionError& error) {
  if (is_peer_caused_end(error)) return;
  std::fprintf(stderr, "connection ended for a local reason: %s\n", debug_string(error).c_str());
  std::abort();
}

}  // namespace veltra_proto::fuzz_support
