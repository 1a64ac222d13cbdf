#pragma once
// Why an outgoing connection could not be started.

#include <ostream>
#include <string>
#include <variant>

namespace veltra_proto {

struct ConnectError {
  enum class Kind { EndpointStopping, CidsExhausted, InvalidServerName, InvalidRemoteAddress, NoDefaultClientConfig, UnsupportedVersion };

  Kind kind;
  // The server name or remote address that was refused, for the two kinds that carry one.
  std::string detail;

  static ConnectError invalid_server_name(std::string name) { return {Kind::InvalidServerName, std::move(name)}; }
  static ConnectError invalid_remote_address(std::string address) {
    return {Kind::InvalidRemoteAddress, std::move(address)};
  }
  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

// "endpoint stopping", "CIDs exhausted", "invalid server name: " and the name,
// "invalid remote address: " and the address, "no default client config",
// "unsupported QUIC version".
std::string to_string(const ConnectError& error);
std::ostream& operator<<(std::ostream& out, const ConnectError& error);

}  // namespace veltra_proto
