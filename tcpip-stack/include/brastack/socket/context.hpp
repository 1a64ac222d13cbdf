#pragma once
// What a socket sees of its interface while it processes or emits: the clock, the random
// source for initial sequence numbers, the IP MTU, the checksum settings, the interface's
// addresses, the registry of delivery groups and the drop counters. The IP interface
// extends it with its routes and its ingress.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "brastack/drop_stats.hpp"
#include "brastack/phy/device.hpp"
#include "brastack/socket/tcp/delivery.hpp"
#include "brastack/time.hpp"
#include "brastack/wire/ip.hpp"

namespace brastack::socket {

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

struct Context {
  Context(phy::DeviceCapabilities caps, const Rand::Seed& seed) : caps(caps), rand(seed) {}

  phy::DeviceCapabilities caps;
  time::Instant now;
  Rand rand;
  std::vector<wire::ip::Cidr> ip_addrs;  // at most two
  tcp::delivery::Groups groups;
  DropStats drops;
  // Bytes the TCP sockets may add to their receive and send buffers together, beyond the
  // sizes they were made with, as their peers' rates and paths ask (buffer auto-tuning).
  struct BufferGrowth {
    std::uint64_t budget = 0;
    std::uint64_t used = 0;
    std::uint64_t room() const noexcept { return budget > used ? budget - used : 0; }
    void give_back(std::uint64_t bytes) noexcept { used -= bytes < used ? bytes : used; }
  } buffer_growth;

  std::size_t ip_mtu() const noexcept { return caps.max_transmission_unit; }
  // The interface's first address of the family, if any.
  std::optional<wire::ip::Address> first_ipv4_address() const noexcept;
  bool is_broadcast_v4(const wire::ip::Ipv4Address& address) const noexcept;
  bool has_ip_addr(const wire::ip::Address& address) const noexcept;
  bool in_same_network(const wire::ip::Address& address) const noexcept;
  // The first IPv4 address for an IPv4 destination; RFC 6724 selection for IPv6.
  std::optional<wire::ip::Address> get_source_address(const wire::ip::Address& destination) const noexcept;
  // RFC 6724 rules 1, 2 and 8 over the interface's IPv6 addresses; ::1 without any. An
  // unspecified destination is a usage error.
  wire::ip::Ipv6Address get_source_address_ipv6(const wire::ip::Ipv6Address& destination) const noexcept;
  // Replaces the address list; an address that is neither unicast nor unspecified is a
  // configuration error.
  void set_ip_addrs(std::vector<wire::ip::Cidr> addresses);

  // --- delivery-group registry ---
  tcp::delivery::Result<tcp::delivery::GroupHandle> add_delivery_group(std::uint64_t backing_capacity,
                                                                       time::Instant at);
  tcp::delivery::Result<> admit_delivery_bytes(tcp::delivery::GroupHandle handle, std::uint64_t bytes);
  tcp::delivery::Result<tcp::delivery::Report> update_delivery_group(
      tcp::delivery::GroupHandle handle, time::Instant at, const tcp::delivery::GroupInputs& inputs);
  tcp::delivery::Result<> remove_delivery_group(tcp::delivery::GroupHandle handle);
};

}  // namespace brastack::socket
