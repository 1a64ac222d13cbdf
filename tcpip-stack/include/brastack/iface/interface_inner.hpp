#pragma once
// What a socket sees of its interface while it processes or emits: the clock, the random
// source for initial sequence numbers, the IP MTU, the checksum settings and the registry
// of delivery groups.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brastack/iface/route.hpp"
#include "brastack/phy/device.hpp"
#include "brastack/socket/tcp/delivery.hpp"
#include "brastack/time.hpp"
#include "brastack/wire/checksum.hpp"
#include "brastack/wire/icmpv4.hpp"
#include "brastack/wire/icmpv6.hpp"
#include "brastack/wire/ip.hpp"
#include "brastack/wire/ip_repr.hpp"

namespace brastack::iface {

using phy::DeviceCapabilities;
class SocketSet;
struct Packet;

// A ChaCha20 keystream read as 32-bit words; keyed with 32 bytes from the system's secure
// source, so that initial sequence numbers cannot be predicted (RFC 6528).
class Rand {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  explicit Rand(const Seed& seed);
  Rand(const Rand&) = delete;
  Rand& operator=(const Rand&) = delete;
  Rand(Rand&&) noexcept;
  Rand& operator=(Rand&&) noexcept;
  ~Rand();

  std::uint32_t rand_u32();

 private:
  void refill();

  void* cipher_ = nullptr;  // EVP_CIPHER_CTX
  std::array<std::uint8_t, 256> block_{};
  std::size_t used_ = 256;
};

struct InterfaceInner {
  InterfaceInner(DeviceCapabilities caps, const Rand::Seed& seed) : caps(caps), rand(seed) {}

  DeviceCapabilities caps;
  time::Instant now;
  Rand rand;
  std::vector<wire::ip::Cidr> ip_addrs;  // at most two
  bool any_ip = false;
  Routes routes;
  socket::tcp::delivery::Groups groups;

  std::size_t ip_mtu() const noexcept { return caps.max_transmission_unit; }
  // The interface's first address of the family, if any.
  std::optional<wire::ip::Address> first_ipv4_address() const noexcept;
  bool is_broadcast_v4(const wire::ip::Ipv4Address& address) const noexcept;
  bool has_ip_addr(const wire::ip::Address& address) const noexcept;
  bool in_same_network(const wire::ip::Address& address) const noexcept;
  // The address lies in one of the interface's networks, is the limited broadcast, or has
  // a route.
  bool has_neighbor(const wire::ip::Address& address) const noexcept;
  // The first IPv4 address for an IPv4 destination; RFC 6724 selection for IPv6.
  std::optional<wire::ip::Address> get_source_address(const wire::ip::Address& destination) const noexcept;
  // RFC 6724 rules 1, 2 and 8 over the interface's IPv6 addresses; ::1 without any. An
  // unspecified destination is a usage error.
  wire::ip::Ipv6Address get_source_address_ipv6(const wire::ip::Ipv6Address& destination) const noexcept;
  // Replaces the address list; an address that is neither unicast nor unspecified is a
  // configuration error.
  void set_ip_addrs(std::vector<wire::ip::Cidr> addresses);

  // --- ingress (interface.cpp) ---
  // The reply to one received packet, if any. The reply may quote the packet's bytes.
  std::optional<Packet> process_ip(SocketSet& sockets, std::span<const std::uint8_t> bytes);
  // Writes a packet into the device's reserved slot; a packet the device cannot take (an
  // IPv4 packet above the MTU, an unspecified destination) is dropped with a log line.
  void dispatch_ip(phy::TxToken token, const Packet& packet);

  // --- delivery-group registry ---
  socket::tcp::delivery::Result<socket::tcp::delivery::GroupHandle> add_delivery_group(
      std::uint64_t backing_capacity, time::Instant at);
  socket::tcp::delivery::Result<> admit_delivery_bytes(socket::tcp::delivery::GroupHandle handle,
                                                       std::uint64_t bytes);
  socket::tcp::delivery::Result<socket::tcp::delivery::Report> update_delivery_group(
      socket::tcp::delivery::GroupHandle handle, time::Instant at,
      const socket::tcp::delivery::GroupInputs& inputs);
  socket::tcp::delivery::Result<> remove_delivery_group(socket::tcp::delivery::GroupHandle handle);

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
