/*
 * Sends a device's DNS query to the upstream servers and picks the reply to hand back.
 * query_dns_upstreams starts one query_udp_once task per server, each with its own socket and copy
 * of the query, and judges the replies with classify_dns_response in the order they arrive. An
 * answer ends the race at once; other replies are held until every exchange is over.
 * empty_aaaa_response stands apart and builds its reply from the query's bytes without any network
 * traffic.
 */
#include "userspace_gateway/dns/upstream.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/dns_classification.hpp"
#include "userspace_gateway/sockets.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway {

namespace upstream_detail {

namespace rt = platform::runtime;

constexpr std::uint16_t DNS_PORT = 53;
// IPv6 and UDP headers: a reply of MTU minus these fills one tunnel packet.
constexpr std::size_t TUNNEL_HEADERS = 48;
constexpr std::size_t DNS_HEADER = 12;

std::size_t receive_buffer_size(std::uint16_t mtu) {
  // The comparison comes first because the unsigned subtraction would wrap for a small MTU. An MTU
  // of 1280 gives 1232 bytes; 50 leaves room for 2, which the next line raises to a DNS header's
  // 12.
  const std::size_t room = mtu < TUNNEL_HEADERS ? 0 : mtu - TUNNEL_HEADERS;
  return std::max(room, DNS_HEADER);
}

// Socket and buffer are held by reference, so the caller must keep both alive until this task has
// ended or been dropped.
rt::Task<std::optional<std::size_t>> receive_first(rt::AsyncFd& socket, std::vector<std::uint8_t>& buffer) {
  const int raw = socket.fd();
  auto received = co_await socket.io(rt::Interest::Readable, [raw, &buffer] {
    return ::recv(raw, buffer.data(), buffer.size(), 0);
  });
  if (!received) co_return std::nullopt;
  co_return *received;
}

}  // namespace upstream_detail

platform::runtime::Task<std::optional<std::vector<std::uint8_t>>> query_udp_once(
    platform::net::SocketAddr server, std::vector<std::uint8_t> query, std::uint16_t mtu,
    platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  using Reply = std::optional<std::vector<std::uint8_t>>;
  auto socket = connect_udp(server);
  if (!socket) co_return Reply();
  const int fd = socket->fd();
  // `query` can be captured by reference because it is a by-value parameter and lives in this
  // coroutine's frame until the send is done.
  auto sending = socket->io(rt::Interest::Writable, [fd, &query] { return ::send(fd, query.data(), query.size(), 0); });
  auto sent = co_await rt::run_until_cancelled(cancellation, std::move(sending));
  if (!sent || !*sent) co_return Reply();
  std::vector<std::uint8_t> buffer(upstream_detail::receive_buffer_size(mtu));
  auto receiving = upstream_detail::receive_first(*socket, buffer);
  // Created after the send, so time spent waiting for the socket to become writable does not
  // shorten the wait for the reply.
  auto deadline = rt::sleep(UPSTREAM_DNS_WAIT);
  auto first = co_await rt::select(cancellation.cancelled(), std::move(deadline), std::move(receiving));
  // The index follows the argument order of select: 0 is cancellation, 1 the deadline, 2 the
  // datagram.
  if (first.index() != 2) co_return Reply();
  const auto length = std::get<2>(first);
  if (!length) co_return Reply();
  buffer.resize(*length);
  co_return Reply(std::move(buffer));
}

platform::runtime::Task<std::optional<std::vector<std::uint8_t>>> query_dns_upstreams(
    std::shared_ptr<const std::vector<platform::net::IpAddr>> servers, std::vector<std::uint8_t> query,
    std::uint16_t mtu, platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  using Reply = std::optional<std::vector<std::uint8_t>>;
  // Every exchange is a task of this set; returning drops the set, which aborts the ones
  // still waiting and closes their sockets.
  rt::JoinSet<Reply> exchanges;
  for (const auto& server : *servers) {
    const platform::net::SocketAddr address{server, upstream_detail::DNS_PORT};
    exchanges.spawn(query_udp_once(address, query, mtu, cancellation));
  }
  const auto parsed = userspace_stack::dns_message::parse_dns_message(query);
  Reply negative;
  Reply unusable;
  for (;;) {
    auto next = exchanges.join_next();
    auto outcome = co_await std::move(next);
    if (!outcome) break;
    // The layers are the finished task, its result and the reply inside it. A failed exchange is
    // passed over so that the others can still win.
    if (!*outcome || !**outcome || !parsed) continue;
    auto& response = ***outcome;
    switch (classify_dns_response(*parsed, response)) {
      case DNS_RESPONSE_ANSWER:
        co_return Reply(std::move(response));
      case DNS_RESPONSE_NEGATIVE:
        // A negative reply does not end the race, since another server may still have an answer;
        // it can therefore wait as long as the slowest exchange.
        if (!negative) negative = std::move(response);
        break;
      case DNS_RESPONSE_UNUSABLE:
        if (!unusable) unusable = std::move(response);
        break;
      default:
        break;
    }
  }
  // Unusable goes before negative: if one server says NXDOMAIN and another sends a truncated
  // reply, the device gets the truncated one.
  if (unusable) co_return unusable;
  co_return negative;
}

namespace dns {

std::optional<std::vector<std::uint8_t>> empty_aaaa_response(platform::ByteView query) {
  constexpr std::uint16_t AAAA = 28;
  if (query.size() < 12 || (query[2] & 0x80) != 0) return std::nullopt;
  if (((query[4] << 8) | query[5]) != 1) return std::nullopt;
  std::size_t at = 12;
  for (;;) {
    if (at >= query.size()) return std::nullopt;
    const std::uint8_t length = query[at];
    if (length == 0) {
      at += 1;
      break;
    }
    // A compression pointer takes two bytes and always ends a name.
    if (length >= 0xc0) {
      if (at + 2 > query.size()) return std::nullopt;
      at += 2;
      break;
    }
    if (length > 63) return std::nullopt;
    at += 1 + length;
    if (at > query.size()) return std::nullopt;
  }
  if (at + 4 > query.size()) return std::nullopt;
  if (((query[at] << 8) | query[at + 1]) != AAAA) return std::nullopt;
  std::vector<std::uint8_t> response(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(at + 4));
  response[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
  response[3] = 0x80;
  // Clears the answer, authority and additional counts, because any records behind the question
  // were cut off above. The question count in bytes 4 and 5 stays 1.
  std::fill(response.begin() + 6, response.begin() + 12, 0);
  return response;
}

}  // namespace dns

}  // namespace mesh_vpn::userspace_gateway
