/*
 * Checks whether a DNS resolver answers, by sending one query over UDP and the same query over TCP
 * and judging each reply. Control enters at `probe_policy_resolver`, which refuses bad settings,
 * builds the query and passes it to `probe_home_resolver`; that runs both transport probes side by
 * side. Each probe wraps its exchange in one time limit, and both exchanges end in the same answer
 * check. Failures inside an exchange become outcomes rather than errors, so one transport failing
 * leaves the other's result intact.
 */
#include "home_setup/resolver_probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include "home_setup/inventory_rules.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/random.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::home_setup {

namespace resolver_probe_detail {

namespace rt = platform::runtime;
using resolver::DnsQuery;
using Outcome = HomeResolverOutcome;

// The largest length UDP's 16-bit length field can express, so `recv` has no need to cut a
// datagram short.
constexpr std::size_t UDP_ANSWER_BUFFER_BYTES = 65'535;

// A non-blocking socket of the resolver's family on the runtime's reactor.
std::optional<rt::AsyncFd> open_socket(const platform::net::SocketAddr& resolver, int type) {
  const int family = resolver.ip.is_v4() ? AF_INET : AF_INET6;
  auto socket = rt::AsyncFd::adopt(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  return std::move(*socket);
}

// Writes all of `bytes`, waiting while the socket cannot take them.
rt::Task<bool> write_all(rt::AsyncFd& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Captures `bytes` by reference, so each round sends what is left at that moment. MSG_NOSIGNAL
    // turns a write to a closed connection into an error here instead of a SIGPIPE, whose default
    // action ends the process.
    const auto send_some = [&] { return ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL); };
    auto sending = socket.io(rt::Interest::Writable, send_some);
    const auto sent = co_await std::move(sending);
    if (!sent) co_return false;
    // A stream socket may take only part of the data: if 10 of 31 bytes went out, the next round
    // sends the remaining 21.
    bytes = bytes.subspan(*sent);
  }
  co_return true;
}

// Fills `out` exactly; false at an error or the end of the stream.
rt::Task<bool> read_exact(rt::AsyncFd& socket, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto receive_some = [&] { return ::recv(socket.fd(), out.data(), out.size(), 0); };
    auto receiving = socket.io(rt::Interest::Readable, receive_some);
    const auto got = co_await std::move(receiving);
    // `out` is not empty inside the loop, so a count of 0 means that the peer closed the stream,
    // not that nothing was asked for.
    if (!got || *got == 0) co_return false;
    out = out.subspan(*got);
  }
  co_return true;
}

// The reason a response was refused is dropped here: callers learn only that it failed.
Outcome checked(const DnsQuery& query, std::span<const std::uint8_t> response) {
  return resolver::check_answer(query, response) ? Outcome::Answered : Outcome::Failed;
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it is suspended.
rt::Task<Outcome> udp_exchange(platform::net::SocketAddr resolver, DnsQuery query) {
  std::optional<rt::AsyncFd> socket = open_socket(resolver, SOCK_DGRAM);
  if (!socket) co_return Outcome::Failed;
  // The unspecified address of the resolver's own family with port 0: the kernel chooses the local
  // port.
  const platform::net::SocketAddr any{platform::net::IpAddr::from_value(resolver.ip.family(), 0), 0};
  const platform::net::NativeSocketAddr local = platform::net::to_native(any);
  const platform::net::NativeSocketAddr remote = platform::net::to_native(resolver);
  if (::bind(socket->fd(), local.get(), local.length) != 0) co_return Outcome::Failed;
  // Connecting a UDP socket sends nothing, but makes the kernel drop datagrams from other
  // addresses or ports. It also lets the plain `send` and `recv` below work without naming the
  // peer.
  if (::connect(socket->fd(), remote.get(), remote.length) != 0) co_return Outcome::Failed;
  const auto send_query = [&] { return ::send(socket->fd(), query.data(), query.size(), 0); };
  auto sending = socket->io(rt::Interest::Writable, send_query);
  const auto sent = co_await std::move(sending);
  if (!sent || *sent != query.size()) co_return Outcome::Failed;
  // Only the first datagram counts: a bad one fails the probe rather than wait for more.
  std::vector<std::uint8_t> answer(UDP_ANSWER_BUFFER_BYTES);
  const auto receive_answer = [&] { return ::recv(socket->fd(), answer.data(), answer.size(), 0); };
  auto receiving = socket->io(rt::Interest::Readable, receive_answer);
  const auto got = co_await std::move(receiving);
  if (!got) co_return Outcome::Failed;
  // An empty datagram is a legal receive of 0 bytes, unlike on a stream; it fails the header
  // length check.
  co_return checked(query, std::span(answer).first(*got));
}

rt::Task<Outcome> tcp_exchange(platform::net::SocketAddr resolver, DnsQuery query) {
  std::optional<rt::AsyncFd> socket = open_socket(resolver, SOCK_STREAM);
  if (!socket) co_return Outcome::Failed;
  const platform::net::NativeSocketAddr remote = platform::net::to_native(resolver);
  // A connection still being made refuses writes with EAGAIN, so the first write waits for it.
  if (::connect(socket->fd(), remote.get(), remote.length) != 0 && errno != EINPROGRESS) co_return Outcome::Failed;
  // Over TCP a DNS message follows its length as two bytes, high byte first. The 29-byte query
  // gives 0x00 0x1D and 31 bytes in all. The high byte can be a constant 0 only while the query
  // stays under 256 bytes.
  std::array<std::uint8_t, 2 + resolver::DNS_QUERY_LEN> framed{};
  framed[0] = 0;
  framed[1] = static_cast<std::uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  auto writing = write_all(*socket, framed);
  if (!co_await std::move(writing)) co_return Outcome::Failed;

  std::array<std::uint8_t, 2> prefix{};
  auto reading_prefix = read_exact(*socket, prefix);
  if (!co_await std::move(reading_prefix)) co_return Outcome::Failed;
  // High byte first: 0x01 0x02 gives 1 * 256 + 2 = 258.
  const auto length = static_cast<std::uint16_t>(prefix[0] << 8 | prefix[1]);
  // Checked before the buffer is allocated and the body awaited. Sixteen bits already cap the
  // length at 65,535.
  if (!resolver::check_tcp_length(length)) co_return Outcome::Failed;
  std::vector<std::uint8_t> answer(length);
  auto reading_answer = read_exact(*socket, answer);
  if (!co_await std::move(reading_answer)) co_return Outcome::Failed;
  co_return checked(query, answer);
}

// One limit spans the whole exchange, from opening the socket to checking the answer, so slow
// steps share it. An empty result from the timeout becomes TimedOut; an exchange that ended by
// itself keeps its own outcome.
rt::Task<Outcome> within(platform::Duration time_limit, rt::Task<Outcome> exchange) {
  auto timed = rt::timeout(time_limit, std::move(exchange));
  const auto outcome = co_await std::move(timed);
  co_return outcome ? *outcome : Outcome::TimedOut;
}

}  // namespace resolver_probe_detail

namespace resolver {

// The ID goes high byte first, so 0x1234 becomes 0x12 0x34. In the name each label follows its
// length, and a 0 ends it: 12 header bytes, 13 for the name and 4 for type and class make
// DNS_QUERY_LEN, 29. A shorter list would still compile, padded with zeros, so the constant must
// change with the bytes.
DnsQuery dns_query(std::uint16_t id) {
  return DnsQuery{
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),  // ID
      0x01, 0x00,                                                        // a standard query, recursion desired
      0x00, 0x01,                                                        // QDCOUNT
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                                // ANCOUNT, NSCOUNT, ARCOUNT
      7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,        // example.com
      0x00, 0x01,                                                        // QTYPE A
      0x00, 0x01,                                                        // QCLASS IN
  };
}

std::string_view to_string(AnswerError error) {
  return error == AnswerError::InvalidLength ? "invalid DNS response length" : "invalid DNS response";
}

std::expected<void, AnswerError> check_answer(std::span<const std::uint8_t> query,
                                              std::span<const std::uint8_t> response) {
  const auto invalid = std::unexpected(AnswerError::Invalid);
  // These sizes must be checked first: the fixed indexes below need a full header, and the
  // comparison of the question reads as many bytes from the response as the query has.
  if (query.size() < DNS_HEADER_LEN || response.size() < DNS_HEADER_LEN || response.size() < query.size()) return invalid;
  if (response[0] != query[0] || response[1] != query[1]) return invalid;
  // The top bit of the third byte marks a response and the low four bits of the fourth hold the
  // result code: 0x81 0x80 passes, while 0x81 0x83 has code 3 and fails.
  const bool is_response = (response[2] & 0x80) != 0;
  const unsigned rcode = response[3] & 0x0F;
  if (!is_response || rcode != 0) return invalid;
  if (response[4] != 0 || response[5] != 1) return invalid;
  // For the 29-byte query this compares bytes 12 to 28. The match is exact, so a name echoed in
  // different letter case fails. Whatever follows the question is not read.
  if (!std::equal(query.begin() + DNS_HEADER_LEN, query.end(), response.begin() + DNS_HEADER_LEN)) return invalid;
  return {};
}

// A length of 11 is refused and 12 passes. This is only a first filter: `check_answer` later also
// requires the length of the query.
std::expected<void, AnswerError> check_tcp_length(std::uint16_t length) {
  if (length < DNS_HEADER_LEN) return std::unexpected(AnswerError::InvalidLength);
  return {};
}

platform::runtime::Task<HomeResolverOutcome> probe_udp(platform::net::SocketAddr resolver, DnsQuery query,
                                                       platform::Duration time_limit) {
  return resolver_probe_detail::within(time_limit, resolver_probe_detail::udp_exchange(resolver, query));
}

platform::runtime::Task<HomeResolverOutcome> probe_tcp(platform::net::SocketAddr resolver, DnsQuery query,
                                                       platform::Duration time_limit) {
  return resolver_probe_detail::within(time_limit, resolver_probe_detail::tcp_exchange(resolver, query));
}

platform::runtime::Task<TransportOutcomes> probe_home_resolver(platform::net::SocketAddr resolver, DnsQuery query,
                                                               platform::Duration time_limit) {
  namespace rt = platform::runtime;
  // Both run on this task: the select starts them together, the one that did not finish
  // first runs on and is awaited after it.
  rt::Task<HomeResolverOutcome> udp = probe_udp(resolver, query, time_limit);
  rt::Task<HomeResolverOutcome> tcp = probe_tcp(resolver, query, time_limit);
  // The tasks are passed as named objects, not moved in, because the slower one must still be
  // there to await below. As both start together, the wait is about one time limit, not two.
  auto racing = rt::select(udp, tcp);
  auto first = co_await std::move(racing);
  TransportOutcomes outcomes;
  // The index follows the argument order of the select: 0 is UDP, 1 is TCP. Swapping the arguments
  // means swapping these branches.
  if (first.index() == 0) {
    outcomes.udp = std::get<0>(first);
    outcomes.tcp = co_await tcp;
  } else {
    outcomes.tcp = std::get<1>(first);
    outcomes.udp = co_await udp;
  }
  co_return outcomes;
}

}  // namespace resolver

platform::runtime::Task<std::expected<HomeResolverProbe, HomeSetupError>> probe_policy_resolver(
    home::HostHomePolicy policy, platform::Duration time_limit) {
  // Negative limits are refused as well as zero. This check comes first, so a call that also names
  // an unaccepted loopback resolver reports the timeout.
  if (time_limit <= platform::Duration::zero()) co_return std::unexpected(HomeSetupError(HomeSetupError::Kind::ZeroProbeTimeout));
  const platform::net::SocketAddr resolver = policy.strict_resolver;
  if (inventory::is_loopback(resolver.ip) && !policy.loopback_resolver_explicitly_accepted) {
    co_return std::unexpected(HomeSetupError(HomeSetupError::Kind::LoopbackConsentRequired));
  }
  // Keeps the low 16 bits, the width of a DNS ID. Both transports send the same ID, each on its
  // own socket, so the answers cannot be mixed up.
  const auto id = static_cast<std::uint16_t>(platform::random_u64());
  auto probing = resolver::probe_home_resolver(resolver, resolver::dns_query(id), time_limit);
  const resolver::TransportOutcomes outcomes = co_await std::move(probing);
  // Failed or timed-out transports are still a successful return; the error side is only for
  // settings refused before probing.
  co_return HomeResolverProbe{resolver, outcomes.udp, outcomes.tcp};
}

}  // namespace mesh_vpn::home_setup
