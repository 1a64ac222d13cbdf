#pragma once
// The IP layer: one poll drains the device's packets, hands each to its socket or answers
// it (a TCP reset, an ICMP echo reply or error), then lets every socket emit. A
// point-to-point device without a link layer: no ARP, no neighbour discovery, no
// fragmentation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "brastack/iface/interface_inner.hpp"
#include "brastack/iface/socket_set.hpp"
#include "brastack/phy/device.hpp"
#include "brastack/time.hpp"
#include "brastack/wire/icmpv4.hpp"
#include "brastack/wire/icmpv6.hpp"
#include "brastack/wire/ip_repr.hpp"
#include "brastack/wire/tcp.hpp"
#include "brastack/wire/udp.hpp"

namespace brastack::iface {

struct UdpPayload {
  wire::udp::Repr repr;
  std::span<const std::uint8_t> payload;
};

// An outgoing packet: an IP header and one upper-layer payload.
struct Packet {
  wire::ip::Repr ip;
  std::variant<wire::icmpv4::Repr, wire::icmpv6::Repr, UdpPayload, wire::tcp::Repr> payload;
};

class Interface {
 public:
  Interface(DeviceCapabilities caps, const socket::Rand::Seed& seed, time::Instant now);

  InterfaceInner& inner() noexcept { return inner_; }
  const InterfaceInner& inner() const noexcept { return inner_; }
  void update_ip_addrs(std::vector<wire::ip::Cidr> addresses) { inner_.set_ip_addrs(std::move(addresses)); }
  Routes& routes() noexcept { return inner_.routes; }
  void set_any_ip(bool any_ip) noexcept { inner_.any_ip = any_ip; }
  // What ingress, the sockets and egress dropped so far, by reason.
  const DropStats& drops() const noexcept { return inner_.drops; }

  // Ingress, then egress; whether any socket state may have changed.
  bool poll(time::Instant now, phy::Device& device, SocketSet& sockets);
  // The earliest instant a socket needs the interface; a socket due at once counts as 0.
  std::optional<time::Instant> poll_at(time::Instant now, SocketSet& sockets);
  // The time until poll_at, zero when due.
  std::optional<time::Duration> poll_delay(time::Instant now, SocketSet& sockets);

 private:
  bool socket_egress(phy::Device& device, SocketSet& sockets);
  // One segment from the socket, if it has one; false when the device ran out of room.
  bool egress_one(phy::Device& device, SocketStorage& storage, bool& emitted);

  InterfaceInner inner_;
  // Sockets that sent in the last egress pass, kept between polls to save allocations.
  std::vector<SocketHandle> sent_last_pass_;
  std::vector<SocketHandle> sending_;
  // The slot the next egress pass starts at: the socket that last found the device full.
  std::size_t egress_start_ = 0;
};

}  // namespace brastack::iface
