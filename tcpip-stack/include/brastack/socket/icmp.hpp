/*
 * Moves ICMP messages between an application and the interface through two packet buffers, one per
 * direction. The application binds an endpoint, queues raw message bytes with send_slice and reads
 * them with recv_slice. On the interface's side messages are in parsed form: accepts and the
 * process functions take them in, and dispatch hands them out through a callback.
 */
#pragma once
// An ICMP socket: the echo messages of one identifier, or the ICMP errors about one UDP
// port. Each buffer entry is a whole ICMP message with the remote address.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "brastack/function_ref.hpp"
#include "brastack/socket/context.hpp"
#include "brastack/socket/tcp.hpp"
#include "brastack/storage/packet_buffer.hpp"
#include "brastack/wire/icmpv4.hpp"
#include "brastack/wire/icmpv6.hpp"
#include "brastack/wire/ip_repr.hpp"

namespace brastack::socket::icmp {

// The first alternative of Endpoint, so a default-constructed endpoint holds it.
struct Unspecified {};
struct Ident {
  std::uint16_t value = 0;
};
using Endpoint = std::variant<Unspecified, Ident, wire::ip::ListenEndpoint>;

using PacketBuffer = storage::PacketBuffer<wire::ip::Address>;
using IcmpRepr = std::variant<wire::icmpv4::Repr, wire::icmpv6::Repr>;
using EmitFn = FunctionRef<std::expected<void, tcp::EmitError>(const wire::ip::Repr&, const IcmpRepr&)>;

struct SendError {};

class Socket {
 public:
  Socket(PacketBuffer rx_buffer, PacketBuffer tx_buffer);

  // Overwrites any earlier endpoint without a check and leaves both buffers alone: messages
  // already queued stay queued.
  void bind(Endpoint endpoint) noexcept { endpoint_ = endpoint; }
  void set_hop_limit(std::optional<std::uint8_t> hop_limit) noexcept { hop_limit_ = hop_limit; }
  // Queues a whole ICMP message for the address.
  std::expected<void, SendError> send_slice(std::span<const std::uint8_t> message,
                                            const wire::ip::Address& to);
  std::optional<std::pair<std::size_t, wire::ip::Address>> recv_slice(std::span<std::uint8_t> out);

  bool accepts(const Context& cx, const wire::ip::Repr& ip, const IcmpRepr& repr) const noexcept;
  void process_v4(Context& cx, const wire::ip::Repr& ip, const wire::icmpv4::Repr& repr);
  void process_v6(Context& cx, const wire::ip::Repr& ip, const wire::icmpv6::Repr& repr);
  std::expected<bool, tcp::EmitError> dispatch(Context& cx, EmitFn emit);
  // Takes no context, so the answer can rest only on the socket's own state, not on the clock or
  // the interface's addresses.
  tcp::PollAt poll_at() const noexcept;

 private:
  // The length has to be known up front, because fill writes into a span it is given.
  void store(Context& cx, std::size_t length, const wire::ip::Address& from,
             FunctionRef<void(std::span<std::uint8_t>)> fill);

  Endpoint endpoint_;
  PacketBuffer rx_buffer_;
  PacketBuffer tx_buffer_;
  std::optional<std::uint8_t> hop_limit_;
};

}  // namespace brastack::socket::icmp
