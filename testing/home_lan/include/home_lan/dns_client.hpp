#pragma once
// Blocking DNS exchanges of the tests' own, from the calling thread's network namespace:
// to check the test home network's servers and to play a device's or the home's resolver
// client where the code under test is not involved.

#include <chrono>
#include <optional>
#include <span>

#include "home_lan/dns_wire.hpp"
#include "platform/net/ip.hpp"

namespace home_lan {

// Sends the query once and returns the first datagram from the server that carries the
// query's ID, or nothing within `limit`.
std::optional<WireBytes> ask_udp(const platform::net::SocketAddr& server, std::span<const std::uint8_t> query,
                                 std::chrono::milliseconds limit);

// One two-byte framed exchange (RFC 7766) on a new TCP connection; nothing when the
// connection fails or no whole answer arrives within `limit`.
std::optional<WireBytes> ask_tcp(const platform::net::SocketAddr& server, std::span<const std::uint8_t> query,
                                 std::chrono::milliseconds limit);

// One legacy unicast question (RFC 6762 section 6.7) to port 5353 of `destination`, sent
// through `interface` when that is a multicast group; the first datagram with the query's
// ID from any address (a responder may answer from another of its addresses), or nothing.
std::optional<WireBytes> ask_mdns(const platform::net::IpAddr& destination, unsigned interface,
                                  std::span<const std::uint8_t> query, std::chrono::milliseconds limit);

}  // namespace home_lan
