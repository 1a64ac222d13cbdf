#pragma once
// The two ends of a SYN cookie's handshake on the wire: the SYN|ACK that answers a SYN with a
// cookie, written over the SYN's own bytes, and the connection that an ACK's cookie proves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "brastack/socket/tcp.hpp"
#include "netstack_brastack/device.hpp"
#include "platform/clock.hpp"
#include "tcp/admission.hpp"
#include "tcp/syn_cookie.hpp"

namespace netstack_brastack::tcp::packet_input {

// What the stack's SYN|ACKs say of its own end, as its sockets say it: the window of an empty
// receive buffer, the window scale that buffer's largest size needs, and the MSS the device
// takes.
struct OwnSynOptions {
  std::size_t receive_buffer = 0;
  std::size_t receive_limit = 0;  // how far that buffer may grow
  std::size_t mtu = 0;

  std::uint16_t window() const noexcept;
  std::uint8_t window_shift() const noexcept;
  std::uint16_t mss(bool ipv4) const noexcept;
};

// Writes over `packet`, a SYN that validate_initial_syn accepted as `syn`, the SYN|ACK that
// answers it with a cookie.
void write_cookie_syn_ack(device::Packet& packet, const DeviceSegment& syn, SynCookies& cookies,
                          const OwnSynOptions& own, platform::Instant now);

// A FIN without data from a client whose connection never opened: it closed before it sent a
// byte. Opening its connection now would only take a socket, and a flow to the destination,
// to be closed at once; it gets the reset of an unknown connection, which also spares the
// client's TCP sending it again.
bool closes_before_data(const brastack::wire::tcp::Repr& segment) noexcept;

// The connection that `packet`, an ACK of `tuple`, which has none, proves with its cookie;
// nothing when it carries no valid cookie, or closes before data.
std::optional<brastack::socket::tcp::AnsweredSyn> proven_by_cookie(std::span<const std::uint8_t> packet,
                                                                   const SocketTuple& tuple,
                                                                   const SynCookies& cookies,
                                                                   const OwnSynOptions& own, platform::Instant now);

}  // namespace netstack_brastack::tcp::packet_input
