#pragma once
// The stack's UDP: every datagram the device sends arrives at the one receiving half,
// whatever its addresses, and the sending half builds IP packets from any source to any
// destination onto the stack's outbound queue. UDP does not pass through the interface.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "netstack_brastack/device.hpp"
#include "netstack_brastack/io_error.hpp"
#include "netstack_brastack/socket_address.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace netstack_brastack::udp {

struct Datagram {
  std::vector<std::uint8_t> payload;
  SocketAddress source;
  SocketAddress destination;
};

class ReadHalf {
 public:
  explicit ReadHalf(platform::runtime::mpsc::Receiver<device::Packet> inbound) noexcept
      : inbound_(std::move(inbound)) {}

  // The next datagram; nothing once the stack's packet pipe is gone. A malformed packet is
  // logged and dropped, and the half reads on.
  platform::runtime::Task<std::optional<Datagram>> next();
  // The datagram of one packet, or nothing when the packet is malformed (logged).
  static std::optional<Datagram> decode(const device::Packet& packet);

 private:
  platform::runtime::mpsc::Receiver<device::Packet> inbound_;
};

class WriteHalf {
 public:
  explicit WriteHalf(platform::runtime::mpsc::Sender<device::Packet> outbound) noexcept
      : outbound_(std::move(outbound)) {}

  // Reserves a slot of the outbound queue; "channel closed" (other) when it is closed.
  platform::runtime::Task<std::expected<void, IoError>> ready();
  // Builds the packet into the reserved slot. An empty payload sends nothing.
  std::expected<void, IoError> start_send(std::span<const std::uint8_t> payload, const SocketAddress& source,
                                          const SocketAddress& destination);
  platform::runtime::Task<std::expected<void, IoError>> send(std::vector<std::uint8_t> payload,
                                                             SocketAddress source, SocketAddress destination);

  // The packet the sending half writes for a datagram: IPv4 with TTL 20, identification 0
  // and don't-fragment, or IPv6 with hop limit 20, and the UDP checksum.
  static std::expected<device::Packet, IoError> build(std::span<const std::uint8_t> payload,
                                                      const SocketAddress& source,
                                                      const SocketAddress& destination);

 private:
  platform::runtime::mpsc::Sender<device::Packet> outbound_;
  std::optional<platform::runtime::mpsc::Permit<device::Packet>> slot_;
};

struct UdpSocket {
  ReadHalf read;
  WriteHalf write;
};

}  // namespace netstack_brastack::udp
