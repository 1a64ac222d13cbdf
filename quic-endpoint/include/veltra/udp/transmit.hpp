#pragma once
// What one call of the UDP layer sends and what one received message carries.

#include <cstddef>
#include <optional>

#include "platform/bytes.hpp"
#include "veltra_proto/ecn_codepoint.hpp"
#include "veltra_proto/token/socket_address.hpp"
#include "veltra_proto/transmit.hpp"

namespace veltra::udp {

using veltra_proto::EcnCodepoint;
using veltra_proto::IpAddress;
using veltra_proto::SocketAddress;

// One submission: a datagram, or with a segment size a batch of datagrams of that size (the
// last one possibly shorter) sent with one system call where the kernel allows.
struct Transmit {
  SocketAddress destination;
  std::optional<EcnCodepoint> ecn;
  platform::ByteView contents;
  std::optional<std::size_t> segment_size;
  std::optional<IpAddress> src_ip;  // the local address to send from
};

// The bytes [offset, size) of what a connection wrote into `buffer`, with its addressing.
inline Transmit submission(const veltra_proto::Transmit& transmit, platform::ByteView buffer, std::size_t offset = 0) {
  return Transmit{transmit.destination, transmit.ecn, buffer.subspan(offset, transmit.size - offset),
                  transmit.segment_size, transmit.src_ip};
}

// One received message. With receive offload it holds several datagrams of `stride` bytes
// (the last one possibly shorter); otherwise stride equals len.
struct RecvMeta {
  SocketAddress addr;  // the sender
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<EcnCodepoint> ecn;
  std::optional<IpAddress> dst_ip;  // the local address it was sent to
};

}  // namespace veltra::udp
