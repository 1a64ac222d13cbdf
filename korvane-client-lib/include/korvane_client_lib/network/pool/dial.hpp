#pragma once
// Reaching a relay without a dialer: resolve its address text and race the addresses, the
// preferred family first, each further attempt 250 ms after the one before (at once when
// every attempt so far has failed), the first connection winning.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.hpp"
#include "relay_lib/config/network_config.hpp"
#include "relay_lib/transport/quic_client.hpp"

namespace korvane_client_lib::network::pool {

using relay_lib::transport::quic_client::QuicClient;
using veltra_proto::SocketAddress;

inline constexpr platform::Duration ATTEMPT_STAGGER = std::chrono::milliseconds(250);

// Why a relay could not be reached.
struct DialError {
  enum class Kind : std::uint8_t {
    InvalidAddress = 0,   // the text is neither an address with a port nor "host:port"
    Lookup = 1,           // the system resolver failed (text: its error)
    NothingResolved = 2,  // the text resolved to no address
    NoAttempt = 3,        // no address could be tried
    Connect = 4,          // every attempt failed (text: the last attempt's error)
    Client = 5,           // the QUIC client could not be made (text: its error)
    Dialer = 6,           // the engine's dialer failed on its own (text: its error)
  };
  Kind kind = Kind::NoAttempt;
  std::string text{};  // the relay address for InvalidAddress and NothingResolved
  bool operator==(const DialError&) const = default;
};

// "invalid relay address <address>", the resolver's text, "Could not connect to any
// address for <address>", "Could not connect to any address", or the carried error.
std::string to_string(const DialError& error);

// An IP address with a port ("IPv4:port" or "[IPv6]:port" exactly, read by
// platform::net::parse_socket_addr_padded_port) is used as it is; "host:port" is looked up with the system
// resolver on the blocking pool.
platform::runtime::Task<std::expected<std::vector<SocketAddress>, DialError>> resolve_relay_address(
    std::string relay_address);

// Races the addresses on the client's endpoint (or one of the right family) and installs
// the winner's endpoint and connection in the client.
platform::runtime::Task<std::expected<void, DialError>> connect_resolved(QuicClient& client,
                                                                        std::vector<SocketAddress> addresses);
// Resolves, then races.
platform::runtime::Task<std::expected<void, DialError>> connect(QuicClient& client, std::string relay_address);
// A new client from the relay network's QUIC settings, connected to the relay.
platform::runtime::Task<std::expected<QuicClient, DialError>> dial_directly(std::string relay_address,
                                                                           relay_lib::config::QuicConfig quic);

}  // namespace korvane_client_lib::network::pool
