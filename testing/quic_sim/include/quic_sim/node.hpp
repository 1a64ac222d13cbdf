#pragma once
// A node of the simulated network, driven the way a driver drives the clock-free QUIC
// machine: it is handed each datagram that reaches it with the instant of arrival, polled
// for what it wants to send until it has nothing, asked for its next timer and told when
// that timer is due. It never reads a clock; every instant comes from the simulator.
//
// A QUIC connection or protocol endpoint fits with a thin adapter:
//   handle_datagram -> handle_event / Endpoint::handle
//   poll_transmit   -> Connection::poll_transmit (same arguments, same Transmit)
//   poll_timeout    -> Connection::poll_timeout
//   handle_timeout  -> Connection::handle_timeout

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "veltra_proto/ecn_codepoint.hpp"
#include "veltra_proto/token/socket_address.hpp"
#include "veltra_proto/transmit.hpp"

namespace quic_sim {

using platform::ByteView;
using platform::Duration;
using platform::Instant;
using veltra_proto::EcnCodepoint;
using veltra_proto::IpAddress;
using veltra_proto::SocketAddress;
using veltra_proto::Transmit;

// One datagram as it reaches a node.
struct Datagram {
  SocketAddress source;
  // The receiving node's address: the destination IP is what a socket reports as the
  // local address the datagram arrived on.
  SocketAddress destination;
  std::optional<EcnCodepoint> ecn;
  std::vector<std::uint8_t> payload;
};

class Node {
 public:
  virtual ~Node() = default;

  virtual void handle_datagram(Instant now, const Datagram& datagram) = 0;
  // The next datagrams to send, written into `buffer` (empty on entry): at most
  // `max_datagrams` of them, each but the last of the transmit's segment size. Called until
  // it answers none after every arrival, timeout and wake().
  virtual std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams,
                                                std::vector<std::uint8_t>& buffer) = 0;
  // The earliest instant the node wants handle_timeout, or none.
  virtual std::optional<Instant> poll_timeout() = 0;
  virtual void handle_timeout(Instant now) = 0;
};

}  // namespace quic_sim
