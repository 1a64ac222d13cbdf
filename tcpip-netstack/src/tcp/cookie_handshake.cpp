/*
 * Answers a SYN without keeping state for it, and later rebuilds the connection from the ACK that
 * comes back. write_cookie_syn_ack sends the cookie as its initial sequence number;
 * proven_by_cookie checks the number the client acknowledges and fills an AnsweredSyn from it.
 * Both must be given the same OwnSynOptions, since the window shift is computed anew on each side
 * and not remembered.
 */
#include "tcp/cookie_handshake.hpp"

#include <algorithm>

#include "brastack/wire/ip_repr.hpp"

namespace netstack_brastack::tcp::packet_input {

namespace cookie_handshake_detail {

constexpr std::uint8_t HOP_LIMIT = 64;

}  // namespace cookie_handshake_detail

std::uint16_t OwnSynOptions::window() const noexcept {
  // A SYN's window is never scaled (RFC 7323 section 2.2).
  return static_cast<std::uint16_t>(std::min<std::size_t>(receive_buffer, 0xffff));
}

// The shift cannot change after the handshake, so it covers the size the buffer may grow to. A
// limit below the present buffer size does not lower it.
std::uint8_t OwnSynOptions::window_shift() const noexcept {
  return brastack::socket::tcp::window_shift_for(
      std::max(receive_buffer, std::min(receive_limit, brastack::socket::tcp::MAX_RX_CAPACITY)));
}

std::uint16_t OwnSynOptions::mss(bool ipv4) const noexcept {
  // IP and TCP headers without options: 20 + 20 for IPv4, 40 + 20 for IPv6. An MTU of 1500 gives
  // 1460 or 1440; one no larger than the headers gives 0 instead of wrapping around.
  const std::size_t headers = ipv4 ? 40 : 60;
  return static_cast<std::uint16_t>(std::min<std::size_t>(mtu > headers ? mtu - headers : 0, 0xffff));
}

void write_cookie_syn_ack(device::Packet& packet, const DeviceSegment& syn, SynCookies& cookies,
                          const OwnSynOptions& own, platform::Instant now) {
  namespace wire = brastack::wire;
  const SocketTuple tuple{{from_wire(syn.source), syn.repr.src_port}, {from_wire(syn.destination), syn.repr.dst_port}};
  CookieOptions asked;
  asked.mss = syn.repr.max_seg_size.value_or(static_cast<std::uint16_t>(brastack::socket::tcp::DEFAULT_MSS));
  asked.window_scale = syn.repr.window_scale;
  asked.sack_permitted = syn.repr.sack_permitted;
  asked.timestamps = syn.repr.timestamp.has_value();
  const Cookie cookie = cookies.make(tuple, syn.repr.seq_number.value(), asked, now);

  wire::tcp::Repr reply;
  reply.src_port = syn.repr.dst_port;
  reply.dst_port = syn.repr.src_port;
  reply.control = wire::tcp::Control::Syn;
  reply.seq_number = wire::tcp::SeqNumber(cookie.iss);
  // A SYN takes up one sequence number, so the answer acknowledges the one after it.
  reply.ack_number = syn.repr.seq_number + 1;
  reply.window_len = own.window();
  reply.max_seg_size = own.mss(syn.source.is_ipv4());
  // Window scaling and SACK only where the ACK can bring them back.
  if (cookie.kept.window_scale) reply.window_scale = own.window_shift();
  reply.sack_permitted = cookie.kept.sack_permitted;
  // Reading the SYN's timestamp relies on make giving a tsval only when timestamps were asked for.
  if (cookie.tsval) reply.timestamp = wire::tcp::TimestampRepr{*cookie.tsval, syn.repr.timestamp->tsval};
  // The SYN's bytes are read: the answer goes in their place.
  const auto ip = wire::ip::Repr::make(syn.destination, syn.source, wire::ip::PROTOCOL_TCP, reply.buffer_len(),
                                       cookie_handshake_detail::HOP_LIMIT);
  // From here on the SYN's payload view must not be used, as the buffer is resized and
  // overwritten.
  packet.resize(ip.buffer_len());
  ip.emit(packet, {});
  reply.emit(std::span(packet).subspan(ip.header_len()), syn.destination, syn.source, {});
}

bool closes_before_data(const brastack::wire::tcp::Repr& segment) noexcept {
  return segment.control == brastack::wire::tcp::Control::Fin && segment.payload.empty();
}

std::optional<brastack::socket::tcp::AnsweredSyn> proven_by_cookie(std::span<const std::uint8_t> packet,
                                                                   const SocketTuple& tuple,
                                                                   const SynCookies& cookies,
                                                                   const OwnSynOptions& own, platform::Instant now) {
  const auto ack = parse_segment(packet);
  if (!ack || !ack->repr.ack_number) return std::nullopt;
  if (ack->repr.control == brastack::wire::tcp::Control::Syn || ack->repr.control == brastack::wire::tcp::Control::Rst)
    return std::nullopt;
  // Tested before the cookie, so such a FIN costs no check.
  if (closes_before_data(ack->repr)) return std::nullopt;
  std::optional<std::uint32_t> tsecr;
  if (ack->repr.timestamp) tsecr = ack->repr.timestamp->tsecr;
  const auto kept = cookies.check(tuple, ack->repr.seq_number.value(), ack->repr.ack_number->value(), tsecr, now);
  if (!kept) return std::nullopt;
  brastack::socket::tcp::AnsweredSyn syn;
  // The ACK is seen from the client, so its destination is the local end here.
  syn.local = {ack->destination, ack->repr.dst_port};
  syn.remote = {ack->source, ack->repr.src_port};
  // Undoes the handshake's increments: a SYN of 1000 answered with cookie 5000 brings an ACK with
  // sequence 1001 and acknowledgment 5001, which give back 1000 and 5000.
  syn.irs = ack->repr.seq_number - 1;
  syn.iss = *ack->repr.ack_number - 1;
  syn.peer_mss = kept->mss;
  syn.peer_window_scale = kept->window_scale;
  syn.own_window_shift = own.window_shift();
  syn.sack_permitted = kept->sack_permitted;
  syn.timestamps = kept->timestamps;
  return syn;
}

}  // namespace netstack_brastack::tcp::packet_input
