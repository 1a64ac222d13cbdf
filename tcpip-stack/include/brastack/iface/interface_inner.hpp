#pragma once
// The interface's own state beside the sockets' context: its routes, whether it takes
// packets for any address, and the ingress that hands packets to the sockets.

#include <cstdint>
#include <optional>
#include <span>

#include "brastack/iface/route.hpp"
#include "brastack/phy/device.hpp"
#include "brastack/socket/context.hpp"
#include "brastack/wire/icmpv4.hpp"
#include "brastack/wire/icmpv6.hpp"
#include "brastack/wire/ip.hpp"
#include "brastack/wire/ip_repr.hpp"

namespace brastack::iface {

using phy::DeviceCapabilities;
class SocketSet;
struct Packet;

struct InterfaceInner : socket::Context {
  InterfaceInner(DeviceCapabilities caps, const socket::Rand::Seed& seed) : socket::Context(caps, seed) {}

  bool any_ip = false;
  Routes routes;

  // The address lies in one of the interface's networks, is the limited broadcast, or has
  // a route.
  bool has_neighbor(const wire::ip::Address& address) const noexcept;

  // --- ingress (interface.cpp) ---
  // The reply to one received packet, if any. The reply may quote the packet's bytes.
  std::optional<Packet> process_ip(SocketSet& sockets, std::span<const std::uint8_t> bytes);
  // Writes a packet into the device's reserved slot; a packet the device cannot take (an
  // IPv4 packet above the MTU, an unspecified destination) is dropped with a log line.
  void dispatch_ip(phy::TxToken token, const Packet& packet);

 private:
  std::optional<Packet> process_ipv4(SocketSet& sockets, std::span<const std::uint8_t> bytes);
  std::optional<Packet> process_ipv6(SocketSet& sockets, std::span<const std::uint8_t> bytes);
  std::optional<Packet> process_tcp(SocketSet& sockets, const wire::ip::Repr& ip,
                                    std::span<const std::uint8_t> payload);
  std::optional<Packet> process_udp(SocketSet& sockets, const wire::ip::Repr& ip,
                                    std::span<const std::uint8_t> payload);
  std::optional<Packet> process_icmpv4(SocketSet& sockets, const wire::ip::Repr& ip,
                                       std::span<const std::uint8_t> payload);
  std::optional<Packet> process_icmpv6(SocketSet& sockets, const wire::ip::Repr& ip,
                                       std::span<const std::uint8_t> payload);
  bool accepts_ipv4_destination(const wire::ip::Ipv4Address& destination);
  bool accepts_ipv6_destination(const wire::ip::Ipv6Address& destination);
  std::optional<Packet> icmpv4_reply(const wire::ipv4::Repr& offending, const wire::icmpv4::Repr& reply);
  std::optional<Packet> icmpv6_reply(const wire::ipv6::Repr& offending, const wire::icmpv6::Repr& reply);
};

}  // namespace brastack::iface
