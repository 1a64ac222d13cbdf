// The client's UDP socket: family, dual stack, the receive-buffer request, the endpoint.

#include "transport/quic_client/client_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/log.hpp"
#include "platform/net/sockaddr.hpp"
#include "veltra/runtime.hpp"
#include "veltra_proto/config/endpoint_config.hpp"

namespace relay_lib::transport::quic_client::client_socket {

namespace client_socket_detail {

// Creates the UDP socket for a client endpoint and hands it to the async runtime. client_endpoint
// opens and binds the socket, enlarges its receive buffer, and then transfers the descriptor to
// the endpoint. Until that transfer OwnedFd closes the descriptor on every early return. System
// failures are reported through errno codes, and a missing runtime through this code's own error
// category.
constexpr std::string_view LOG_TARGET = "relay_lib::transport::quic_client::client_socket";

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay_lib.client_socket"; }
  // The code is ignored because the enum has a single value.
  std::string message(int) const override { return "No async runtime found"; }
};

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<int, std::error_code> receive_buffer(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  // The error code is built from errno before the caller's OwnedFd runs close, which could
  // overwrite it.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return std::unexpected(last_error());
  return size;
}

// Closes the descriptor unless released (the endpoint takes it).
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor skips the descriptor that now belongs to someone else.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace client_socket_detail

const std::error_category& client_socket_category() {
  // Error categories compare by address, so there must be one instance for the whole process.
  static const client_socket_detail::Category category;
  return category;
}

std::error_code make_error_code(ClientSocketErrc error) {
  return std::error_code(static_cast<int>(error), client_socket_category());
}

veltra_proto::SocketAddress unspecified_address(bool ipv4) {
  // Port 0 lets the system pick a free port at bind time.
  if (ipv4) return {veltra_proto::IpAddress::v4({}), 0};
  return {veltra_proto::IpAddress::v6({}), 0};
}

std::expected<veltra::Endpoint, std::error_code> client_endpoint(const veltra_proto::SocketAddress& bind) {
  using namespace client_socket_detail;
  const platform::net::NativeSocketAddr native = platform::net::to_native(bind);
  OwnedFd socket{::socket(native.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return std::unexpected(last_error());
  if (native.family() == AF_INET6) {
    const int v6_only = 0;
    // Has to precede bind, as the option cannot be changed on a bound socket. A failure is logged
    // and the socket stays usable for IPv6.
    if (::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
      const std::string error = last_error().message();
      VLOG_DEBUG(LOG_TARGET, "Unable to make QUIC client socket dual-stack", {"error", error});
    }
  }
  if (::bind(socket.fd, native.get(), native.length) != 0) return std::unexpected(last_error());

  auto before = receive_buffer(socket.fd);
  if (!before) return std::unexpected(before.error());
  // A buffer that is already large enough is left alone, since setting it could shrink it.
  if (*before < RECEIVE_BUFFER_BYTES) {
    const int requested = RECEIVE_BUFFER_BYTES;
    if (::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested) != 0) {
      return std::unexpected(last_error());
    }
  }
  // Read back because the system may grant less without an error. On Linux, a cap of 212,992 is
  // reported doubled as 425,984, which is below 524,288 and takes the warning branch.
  auto effective = receive_buffer(socket.fd);
  if (!effective) return std::unexpected(effective.error());
  if (*before < RECEIVE_BUFFER_BYTES && *effective < RECEIVE_BUFFER_BYTES) {
    VLOG_WARN(LOG_TARGET, "Operating system limited QUIC client UDP receive capacity",
              {"receive_buffer_before_bytes", *before}, {"receive_buffer_requested_bytes", RECEIVE_BUFFER_BYTES},
              {"receive_buffer_effective_bytes", *effective});
  } else {
    VLOG_INFO(LOG_TARGET, "QUIC client UDP receive capacity configured", {"receive_buffer_before_bytes", *before},
              {"receive_buffer_requested_bytes", RECEIVE_BUFFER_BYTES},
              {"receive_buffer_effective_bytes", *effective});
  }

  auto runtime = veltra::default_runtime();
  if (!runtime) return std::unexpected(make_error_code(ClientSocketErrc::NoAsyncRuntime));
  auto config = std::make_shared<const veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default());
  // The null server config leaves the endpoint without a server role. Releasing the descriptor
  // here, after the last early return, avoids both a leak and a double close.
  return veltra::Endpoint::create(std::move(config), nullptr, socket.release(), std::move(runtime));
}

}  // namespace relay_lib::transport::quic_client::client_socket
