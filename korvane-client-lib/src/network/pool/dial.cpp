/*
 * Turns a relay address into a QUIC connection held by a QuicClient. The text is resolved to
 * socket addresses, either by parsing it as a literal or by asking the system resolver. The
 * addresses are then raced: attempts start one after another, spaced by a stagger, and the first
 * to succeed is installed in the client. A failure at any stage becomes a DialError whose kind
 * says where it happened; a failed attempt ends the dial once none is left running or queued.
 */
#include "korvane_client_lib/network/pool/dial.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <deque>

#include "platform/net/sockaddr.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network::pool {

namespace rt = platform::runtime;
namespace quic_client = relay_lib::transport::quic_client;

namespace dial_detail {

// The whole text must be a port: empty text, trailing characters and values over 65535 give
// nullopt, so "443x" and "70000" are refused while "0" is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The host and port of "host:port", the host without brackets.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:443" splits
  // into "[::1]" and 443, and the host loses its brackets below.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair(std::string(host), *port);
}

// Blocks in getaddrinfo, so it must not run directly inside a coroutine; resolve_relay_address
// hands it to spawn_blocking.
std::expected<std::vector<SocketAddress>, std::string> look_up(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps the resolver from listing an address once for every type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    return std::unexpected(std::string(gai_strerror(error)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Entries that from_native can't convert are skipped, and the search drops duplicates while
    // keeping the resolver's order.
    if (auto address = platform::net::from_native(*entry->ai_addr);
        address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

struct Attempt {
  veltra::Endpoint endpoint;
  SocketAddress remote;
};

}  // namespace dial_detail

std::string to_string(const DialError& error) {
  using Kind = DialError::Kind;
  // For InvalidAddress and NothingResolved the text is the address that was dialled; for the last
  // four kinds it is already the full message.
  switch (error.kind) {
    case Kind::InvalidAddress: return "invalid relay address " + error.text;
    case Kind::NothingResolved: return "Could not connect to any address for " + error.text;
    case Kind::NoAttempt: return "Could not connect to any address";
    case Kind::Lookup:
    case Kind::Connect:
    case Kind::Client:
    case Kind::Dialer: return error.text;
  }
  return error.text;
}

rt::Task<std::expected<std::vector<SocketAddress>, DialError>> resolve_relay_address(std::string relay_address) {
  if (auto literal = platform::net::parse_socket_addr_padded_port(relay_address))
    co_return std::vector<SocketAddress>{*literal};
  auto host_port = dial_detail::split_host_port(relay_address);
  if (!host_port) co_return std::unexpected(DialError{DialError::Kind::InvalidAddress, std::move(relay_address)});
  // Built as a named local before the await: g++ 12 mishandles capturing lambda temporaries
  // inside a co_await expression.
  auto look_up = [host = host_port->first, port = host_port->second] { return dial_detail::look_up(host, port); };
  auto lookup = rt::spawn_blocking(std::move(look_up));
  auto looked_up = co_await std::move(lookup);
  // Two layers can fail, the blocking task itself and the lookup it ran; both are reported as
  // Lookup.
  if (!looked_up) co_return std::unexpected(DialError{DialError::Kind::Lookup, rt::to_string(looked_up.error())});
  if (!*looked_up) co_return std::unexpected(DialError{DialError::Kind::Lookup, std::move(looked_up->error())});
  co_return std::move(**looked_up);
}

rt::Task<std::expected<void, DialError>> connect_resolved(QuicClient& client, std::vector<SocketAddress> addresses) {
  // The endpoint's own family first, each family in resolver order.
  const auto local = client.endpoint().local_addr();
  // An unknown local address counts as IPv4, so IPv4 goes first. With an IPv6 endpoint the
  // predicate holds for addresses that aren't IPv4, and those move to the front.
  const bool prefer_v6 = local && !local->ip.is_v4();
  std::stable_partition(addresses.begin(), addresses.end(),
                        [&](const SocketAddress& address) { return address.ip.is_v4() != prefer_v6; });

  std::optional<std::string> last_error;
  std::deque<dial_detail::Attempt> queued;
  for (const SocketAddress& address : addresses) {
    auto endpoint = client.endpoint_for(address);
    if (!endpoint) {
      // This rules out one address, not the dial; the error is kept in case nothing else succeeds.
      last_error = endpoint.error().message;
      continue;
    }
    queued.push_back(dial_detail::Attempt{std::move(*endpoint), address});
  }

  rt::JoinSet<quic_client::AttemptResult> running;
  platform::Instant stagger = rt::now();
  // Needs a non-empty queue. Each start moves the deadline for the next one to a full
  // ATTEMPT_STAGGER from now.
  const auto start_next = [&] {
    dial_detail::Attempt next = std::move(queued.front());
    queued.pop_front();
    quic_client::spawn_connection_attempt(running, std::move(next.endpoint), next.remote);
    stagger = rt::now() + ATTEMPT_STAGGER;
  };
  for (;;) {
    // With nothing running there is no reason to wait out the stagger: the next address starts at
    // once, or the dial ends with the latest error. NoAttempt is left for a list that gave no
    // error to report, such as an empty one.
    if (running.empty()) {
      if (queued.empty()) {
        if (!last_error) co_return std::unexpected(DialError{DialError::Kind::NoAttempt, {}});
        co_return std::unexpected(DialError{DialError::Kind::Connect, std::move(*last_error)});
      }
      start_next();
      continue;
    }
    // (Attempts are not assignable: each outcome is built in place.)
    std::optional<std::expected<quic_client::AttemptResult, rt::JoinError>> finished;
    if (queued.empty()) {
      auto joined = co_await running.join_next();
      if (joined) finished.emplace(std::move(*joined));
    } else {
      // Waits for an attempt to end or for the deadline to start the next one beside those still
      // running. A failure while others run leaves the deadline unchanged.
      auto woke = co_await rt::select(running.join_next(), rt::sleep_until(stagger));
      if (woke.index() == 1) {
        start_next();
        continue;
      }
      if (auto& joined = std::get<0>(woke)) finished.emplace(std::move(*joined));
    }
    if (!finished) continue;
    if (!*finished) {
      last_error = rt::to_string(finished->error());
      continue;
    }
    if (!**finished) {
      last_error = (**finished).error().message;
      continue;
    }
    // The first connection wins; the other attempts go with `running`.
    client.install(std::move(***finished));
    co_return std::expected<void, DialError>();
  }
}

rt::Task<std::expected<void, DialError>> connect(QuicClient& client, std::string relay_address) {
  // Passed as a copy, because the address is needed again for the NothingResolved text.
  auto addresses = co_await resolve_relay_address(relay_address);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) co_return std::unexpected(DialError{DialError::Kind::NothingResolved, std::move(relay_address)});
  co_return co_await connect_resolved(client, std::move(*addresses));
}

rt::Task<std::expected<QuicClient, DialError>> dial_directly(std::string relay_address,
                                                            relay_lib::config::QuicConfig quic) {
  auto client = QuicClient::new_with_quic_config(quic);
  if (!client) co_return std::unexpected(DialError{DialError::Kind::Client, std::move(client.error().message)});
  auto connected = co_await connect(*client, std::move(relay_address));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::move(*client);
}

}  // namespace korvane_client_lib::network::pool
