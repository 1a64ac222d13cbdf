#pragma once
// What a connection hands to the socket layer for one submission: the payload is the first
// `size` bytes of the buffer the caller gave to poll_transmit. With a segment size the
// payload is a batch of datagrams for segmentation offload: every datagram but the last has
// exactly that size.

#include <cstddef>
#include <optional>

#include "veltra_proto/ecn_codepoint.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace veltra_proto {

struct Transmit {
  SocketAddress destination;
  std::optional<EcnCodepoint> ecn;
  std::size_t size = 0;
  std::optional<std::size_t> segment_size;
  // The local address to send from (the one the peer's packets arrived on), when known.
  std::optional<IpAddress> src_ip;

  friend bool operator==(const Transmit&, const Transmit&) = default;
};

}  // namespace veltra_proto
