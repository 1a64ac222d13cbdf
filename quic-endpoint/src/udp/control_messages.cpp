/*
 * Writes the control messages of a send and reads those of a receive. build lays the requested
 * options one after another in the caller's buffer, choosing the IPv4 or IPv6 form by how the
 * datagram leaves, and then trims the length to what was used. parse walks the kernel's list and
 * picks out the kinds it knows. The message points into the buffer, so the buffer must outlive the
 * system call.
 */
#include "control_messages.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <netinet/ip.h>

#include <algorithm>
#include <cstring>

#include "socket_address.hpp"

namespace veltra::udp::control_messages {

namespace control_messages_detail {

// Writes one message after `cursor`, or the first one when it is null, and moves `cursor` to it.
// The result of the step is not checked, so the buffer must have room: on 64-bit Linux the largest
// set takes 24 + 40 + 24 = 88 of the 128 bytes.
template <class T>
void append(msghdr& message, cmsghdr*& cursor, int level, int type, const T& value) {
  cursor = cursor == nullptr ? CMSG_FIRSTHDR(&message) : CMSG_NXTHDR(&message, cursor);
  cursor->cmsg_level = level;
  cursor->cmsg_type = type;
  cursor->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(cursor), &value, sizeof(T));
}

// Copies at most the payload the header declares, so a short message leaves the rest of the value
// zero. The comparison keeps the unsigned subtraction from wrapping on a length below the header's
// own size.
template <class T>
T read(const cmsghdr& header) {
  T value{};
  const std::size_t length = header.cmsg_len > CMSG_LEN(0) ? header.cmsg_len - CMSG_LEN(0) : 0;
  std::memcpy(&value, CMSG_DATA(&header), std::min(sizeof(T), length));
  return value;
}

}  // namespace control_messages_detail

void build(msghdr& message, Buffer& buffer, bool ipv4_wire, std::optional<EcnCodepoint> ecn,
           const std::optional<IpAddress>& src_ip, std::optional<std::uint16_t> segment_size) {
  using control_messages_detail::append;
  // CMSG_NXTHDR may look at the length field of the next, still unwritten header, so stale bytes
  // there could end the walk early.
  buffer.bytes.fill(0);
  message.msg_control = buffer.bytes.data();
  message.msg_controllen = buffer.bytes.size();  // CMSG_NXTHDR measures against it
  cmsghdr* cursor = nullptr;
  std::size_t used = 0;

  if (ecn) {
    const int bits = veltra_proto::ecn_bits(ecn);
    if (ipv4_wire) {
      append(message, cursor, IPPROTO_IP, IP_TOS, bits);
    } else {
      append(message, cursor, IPPROTO_IPV6, IPV6_TCLASS, bits);
    }
    used += CMSG_SPACE(sizeof(int));
  }
  if (src_ip) {
    const IpAddress source = ipv4_wire ? socket_address::unmapped(*src_ip) : *src_ip;
    if (ipv4_wire && source.is_v4()) {
      in_pktinfo info{};
      // On a send, ipi_spec_dst is the local address to use; the interface index stays zero, which
      // leaves the interface to routing.
      std::memcpy(&info.ipi_spec_dst, source.v4_octets().data(), 4);
      append(message, cursor, IPPROTO_IP, IP_PKTINFO, info);
      used += CMSG_SPACE(sizeof(in_pktinfo));
    } else if (!ipv4_wire && !source.is_v4()) {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, source.v6_octets().data(), 16);
      append(message, cursor, IPPROTO_IPV6, IPV6_PKTINFO, info);
      used += CMSG_SPACE(sizeof(in6_pktinfo));
    }
    // A source of the other family cannot be used for this destination: the kernel chooses.
  }
  if (segment_size) {
    append(message, cursor, SOL_UDP, UDP_SEGMENT, *segment_size);
    used += CMSG_SPACE(sizeof(std::uint16_t));
  }
  // The kernel would read the unused zero bytes as malformed headers, so only the filled part
  // counts: ECN plus a segment size gives 24 + 24 = 48 on 64-bit Linux.
  message.msg_controllen = used;
  if (used == 0) message.msg_control = nullptr;
}

// Fields without a message stay empty, and a later message for the same field replaces an earlier
// one.
Received parse(const msghdr& message) {
  using control_messages_detail::read;
  Received received;
  for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TOS) {
      // Linux reports a received TOS as a single byte but the traffic class as an int, hence the
      // two read types.
      received.ecn = veltra_proto::ecn_from_bits(read<std::uint8_t>(*header));
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_TCLASS) {
      received.ecn = veltra_proto::ecn_from_bits(static_cast<std::uint8_t>(read<int>(*header)));
    } else if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      received.dst_ip = socket_address::from_in_addr(read<in_pktinfo>(*header).ipi_addr);
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      received.dst_ip = socket_address::from_in6_addr(read<in6_pktinfo>(*header).ipi6_addr);
    } else if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
      const int stride = read<int>(*header);
      if (stride > 0) received.stride = static_cast<std::size_t>(stride);
    }
  }
  return received;
}

}  // namespace veltra::udp::control_messages
