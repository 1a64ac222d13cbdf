#include "veltra_proto/connect_error.hpp"

namespace veltra_proto {

std::string to_string(const ConnectError& error) {
  switch (error.kind) {
    case ConnectError::Kind::EndpointStopping: return "endpoint stopping";
    case ConnectError::Kind::CidsExhausted: return "CIDs exhausted";
    case ConnectError::Kind::InvalidServerName: return "invalid server name: " + error.detail;
    case ConnectError::Kind::InvalidRemoteAddress: return "invalid remote address: " + error.detail;
    case ConnectError::Kind::NoDefaultClientConfig: return "no default client config";
    case ConnectError::Kind::UnsupportedVersion: return "unsupported QUIC version";
  }
  return "unsupported QUIC version";
}

std::ostream& operator<<(std::ostream& out, const ConnectError& error) { return out << to_string(error); }

}  // namespace veltra_proto
