#pragma once
// The ancillary data of a UDP send and receive: ECN field, local address and segment size.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "veltra/udp/transmit.hpp"

namespace veltra::udp::control_messages {

// Room for the largest set either direction uses: a TOS or traffic class, an IPv6 packet
// info and a segment size.
inline constexpr std::size_t SPACE = 128;

struct alignas(cmsghdr) Buffer {
  std::array<unsigned char, SPACE> bytes{};
};

// Fills `buffer` with the control messages for one send and points `message` at them.
// `ipv4_wire`: the datagram leaves as IPv4 (an IPv4 socket, or a v4-mapped destination on
// a dual-stack socket), which takes the IPv4 forms of the options.
void build(msghdr& message, Buffer& buffer, bool ipv4_wire, std::optional<EcnCodepoint> ecn,
           const std::optional<IpAddress>& src_ip, std::optional<std::uint16_t> segment_size);

struct Received {
  std::optional<EcnCodepoint> ecn;
  std::optional<IpAddress> dst_ip;
  std::optional<std::size_t> stride;  // the coalesced segment size, when coalesced
};

Received parse(const msghdr& message);

}  // namespace veltra::udp::control_messages
