#pragma once
// An IP address and a port as the integration layer hands them out (IPv6 with flow label
// and scope 0).

#include <cstddef>
#include <cstdint>
#include <string>

#include "brastack/wire/ip.hpp"

namespace netstack_brastack {

struct SocketAddress {
  brastack::wire::ip::Address address;
  std::uint16_t port = 0;

  // "10.77.0.2:5353" or "[fd3a:51c8:92b4::2]:5353"
  std::string to_string() const;
  brastack::wire::ip::Endpoint endpoint() const noexcept { return {address, port}; }
  friend bool operator==(const SocketAddress&, const SocketAddress&) noexcept = default;
};

}  // namespace netstack_brastack
