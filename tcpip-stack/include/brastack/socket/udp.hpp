#pragma once
// A datagram socket bound to a local port, served by the interface's ingress and egress.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "brastack/function_ref.hpp"
#include "brastack/socket/context.hpp"
#include "brastack/socket/tcp.hpp"
#include "brastack/storage/packet_buffer.hpp"
#include "brastack/wire/ip_repr.hpp"
#include "brastack/wire/udp.hpp"

namespace brastack::socket::udp {

struct UdpMetadata {
  wire::ip::Endpoint endpoint;  // the remote end
  std::optional<wire::ip::Address> local_address;
};

using PacketBuffer = storage::PacketBuffer<UdpMetadata>;

struct BindError {};
struct SendError {};
using EmitFn = FunctionRef<std::expected<void, tcp::EmitError>(const wire::ip::Repr&, const wire::udp::Repr&,
                                                               std::span<const std::uint8_t>)>;

class Socket {
 public:
  Socket(PacketBuffer rx_buffer, PacketBuffer tx_buffer);

  std::expected<void, BindError> bind(wire::ip::ListenEndpoint endpoint);
  const wire::ip::ListenEndpoint& endpoint() const noexcept { return endpoint_; }
  void set_hop_limit(std::optional<std::uint8_t> hop_limit) noexcept { hop_limit_ = hop_limit; }

  // Queues a datagram to send.
  std::expected<void, SendError> send_slice(std::span<const std::uint8_t> data, UdpMetadata meta);
  // The oldest received datagram, copied out; its size, or nothing.
  std::optional<std::pair<std::size_t, UdpMetadata>> recv_slice(std::span<std::uint8_t> out);

  bool accepts(const Context& cx, const wire::ip::Repr& ip, const wire::udp::Repr& repr) const noexcept;
  void process(Context& cx, const wire::ip::Repr& ip, const wire::udp::Repr& repr,
               std::span<const std::uint8_t> payload);
  // One datagram per call; true when one went out or was dropped for want of a source.
  std::expected<bool, tcp::EmitError> dispatch(Context& cx, EmitFn emit);
  tcp::PollAt poll_at() const noexcept;

 private:
  wire::ip::ListenEndpoint endpoint_;
  PacketBuffer rx_buffer_;
  PacketBuffer tx_buffer_;
  std::optional<std::uint8_t> hop_limit_;
};

}  // namespace brastack::socket::udp
