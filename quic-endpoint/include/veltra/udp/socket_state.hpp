#pragma once
// The Linux UDP layer under the QUIC endpoint: socket options and capabilities, and sends
// and receives with their metadata through sendmsg/recvmsg.
//
// configure() turns on what QUIC wants from a socket: the ECN field and the destination
// address of every received datagram (IP_RECVTOS/IP_PKTINFO, IPV6_RECVTCLASS/
// IPV6_RECVPKTINFO), don't-fragment without the kernel's own path-MTU guesses
// (IP_PMTUDISC_PROBE, so QUIC's MTU discovery decides the datagram size), UDP segmentation
// offload (UDP_SEGMENT) and receive offload (UDP_GRO) where the kernel has them. An IPv6
// socket that is not v6-only is dual-stack: IPv4 peers appear as v4-mapped addresses
// (::ffff:a.b.c.d), and IPv4 destinations are mapped before sending.
//
// Every call is non-blocking and answers would-block (EAGAIN) instead of waiting.

#include <atomic>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "veltra/udp/transmit.hpp"

namespace veltra::udp {

// Offloads a socket may use; both are turned off only to compare against the plain path.
struct Offload {
  bool segmentation = true;
  bool receive_coalescing = true;
};

class UdpSocketState {
 public:
  // Datagrams per segmentation-offload send and per coalesced receive (the kernel's
  // UDP_MAX_SEGMENTS and its GRO limit).
  static constexpr std::size_t MAX_SEGMENTS = 64;
  // The most messages one receive call takes (one recvmmsg).
  static constexpr std::size_t RECV_BATCH = 32;

  // Applies the options to a bound UDP socket (the caller keeps the descriptor).
  static std::expected<UdpSocketState, std::error_code> configure(int fd, Offload offload = {});

  UdpSocketState(const UdpSocketState& other) noexcept;
  UdpSocketState& operator=(const UdpSocketState&) = delete;

  // The most datagrams one transmit may carry: 1 without segmentation offload, and 1 from
  // the moment the kernel refused it.
  std::size_t max_transmit_segments() const noexcept { return gso_ ? MAX_SEGMENTS : 1; }
  std::size_t max_receive_segments() const noexcept { return gro_ ? MAX_SEGMENTS : 1; }
  // Whether datagrams may be fragmented: true when don't-fragment could not be set.
  bool may_fragment() const noexcept { return may_fragment_; }
  bool ipv6() const noexcept { return ipv6_; }

  // Sends the transmit and answers how many bytes of its contents the kernel accepted: all
  // of them, or, when a batch had to go out datagram by datagram, a whole number of
  // segments. A segment size of 0 is refused (EINVAL) without sending.
  std::expected<std::size_t, std::error_code> send(int fd, const Transmit& transmit) const;

  // Receives up to min(buffers, meta, RECV_BATCH) messages, one per buffer; answers how
  // many. Fewer than that means the socket's queue ran empty.
  std::expected<std::size_t, std::error_code> recv(int fd, std::span<const platform::MutableByteView> buffers,
                                                   std::span<RecvMeta> meta) const;

  // "UdpSocketState { ipv6: true, max_transmit_segments: 64, max_receive_segments: 64,
  // may_fragment: false }"
  std::string debug_string() const;

 private:
  UdpSocketState(bool ipv6, bool gso, bool gro, bool may_fragment) noexcept
      : ipv6_(ipv6), gso_(gso), gro_(gro), may_fragment_(may_fragment) {}

  bool ipv6_;
  // Cleared for good when the kernel refuses segmentation offload (EIO): the device cannot
  // do it, so the batch goes out datagram by datagram from then on.
  mutable std::atomic<bool> gso_;
  bool gro_;
  bool may_fragment_;
};

}  // namespace veltra::udp
