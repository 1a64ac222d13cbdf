#include "userspace_gateway/home_dns/udp.hpp"

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "platform/log.hpp"
#include "userspace_gateway/dns_classification.hpp"
#include "userspace_gateway/home_dns/authorized.hpp"
#include "userspace_gateway/sockets.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

namespace udp_detail {

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::home_dns";
// Anyone on the home network can send the host stray answers: their line comes at most once
// a second.
constexpr auto PEER_LINE_INTERVAL = std::chrono::seconds(1);
// One byte more than the limit, so that a larger datagram shows.
constexpr std::size_t RECEIVE_BUFFER = std::size_t{UDP_DNS_LIMIT} + 1;
constexpr platform::Duration RECEIVE_WINDOW = std::chrono::seconds(5);

}  // namespace udp_detail

platform::runtime::Task<VpnResult<std::optional<std::vector<std::uint8_t>>>> query_udp(
    platform::net::SocketAddr resolver, platform::ByteView query, const DnsAuthorization& authorization,
    platform::runtime::CancellationToken cancellation) {
  namespace dm = userspace_stack::dns_message;
  namespace rt = platform::runtime;
  using Response = std::optional<std::vector<std::uint8_t>>;
  if (auto valid = dm::validate_query(query); !valid) co_return std::unexpected(std::move(valid.error()));
  const auto parsed = dm::parse_dns_message(query);
  if (!parsed) co_return std::unexpected(VpnError::protocol("strict Home DNS query is malformed"));
  // A resolver must not be invited to send more than is accepted; the device's bytes stay
  // as they are.
  const dm::PossiblyCopiedMessage message = dm::with_edns_udp_payload_within(query, 0, UDP_DNS_LIMIT);
  if (auto live = authorization.ensure_live(); !live) co_return std::unexpected(std::move(live.error()));

  auto socket = connect_udp(resolver);
  if (!socket) co_return std::unexpected(VpnError::io(socket.error()));
  const int fd = socket->fd();
  const platform::ByteView outgoing = message.bytes();
  auto sending = socket->io(rt::Interest::Writable, [fd, outgoing] {
    return ::send(fd, outgoing.data(), outgoing.size(), 0);
  });
  auto send_wait = authorized_timeout<std::size_t>(authorization, cancellation, std::move(sending));
  auto sent = co_await std::move(send_wait);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // One deadline for every receive: datagrams that do not match do not extend it.
  const platform::Instant receive_deadline = rt::now() + udp_detail::RECEIVE_WINDOW;
  std::vector<std::uint8_t> buffer(udp_detail::RECEIVE_BUFFER);
  for (;;) {
    auto receiving = socket->io(rt::Interest::Readable, [fd, &buffer] {
      return ::recv(fd, buffer.data(), buffer.size(), 0);
    });
    auto receive_wait =
        authorized_deadline<std::size_t>(authorization, cancellation, receive_deadline, std::move(receiving));
    auto received = co_await std::move(receive_wait);
    if (!received) {
      if (received.error().kind() == VpnError::Kind::ConnectionTimeout) co_return Response();
      co_return std::unexpected(std::move(received.error()));
    }
    const std::size_t length = *received;
    if (length > UDP_DNS_LIMIT) {
      co_return std::unexpected(VpnError::protocol("strict Home DNS UDP response exceeds the UDP DNS limit"));
    }
    const platform::ByteView datagram(buffer.data(), length);
    if (classify_dns_response(*parsed, datagram) == DNS_RESPONSE_NOT_MATCHING) {
      VLOG_RATE_LIMITED(platform::log::Level::Debug, udp_detail::PEER_LINE_INTERVAL, udp_detail::LOG_TARGET,
                        "strict Home DNS ignored a non-matching UDP response",
                        {"resolver", platform::net::to_string(resolver)});
      continue;
    }
    buffer.resize(length);
    co_return Response(std::move(buffer));
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
