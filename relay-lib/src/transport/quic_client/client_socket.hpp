#pragma once
// The UDP endpoint a relay QUIC client dials from: a socket of the bind address's family
// (IPv6 ones dual-stack), its receive buffer raised to 512 KiB where the system allows, and
// an endpoint on the current async runtime with no server role.

#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

#include "veltra/endpoint.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace relay_lib::transport::quic_client::client_socket {

inline constexpr int RECEIVE_BUFFER_BYTES = 524'288;

// The I/O error of a call made outside every async runtime ("No async runtime found").
const std::error_category& client_socket_category();
enum class ClientSocketErrc : int { NoAsyncRuntime = 1 };
std::error_code make_error_code(ClientSocketErrc error);

std::expected<veltra::Endpoint, std::error_code> client_endpoint(const veltra_proto::SocketAddress& bind);

// 0.0.0.0:0 or [::]:0.
veltra_proto::SocketAddress unspecified_address(bool ipv4);

}  // namespace relay_lib::transport::quic_client::client_socket
