#pragma once
// What the stack builder hands the TCP runner, and the record of one admitted connection on
// its way from the packet input to the connection service.

#include <cstddef>
#include <memory>
#include <optional>

#include "brastack/socket/tcp.hpp"
#include "netstack_brastack/tcp/admission.hpp"
#include "netstack_brastack/tcp/socket_pool.hpp"
#include "netstack_brastack/tcp/stream.hpp"

namespace netstack_brastack::tcp {

struct RunnerConfig {
  std::size_t socket_receive = 0;
  std::size_t socket_send = 0;
  std::size_t stream_receive = 0;
  std::size_t stream_send = 0;
  std::size_t socket_limit = 0;
  std::optional<socket_pool::TcpSocketLease> lease;
};

struct TcpSocketCreation {
  brastack::socket::tcp::Socket socket;
  // None when the connection takes the place of one in TIME-WAIT and keeps its registration.
  std::optional<packet_input::SocketRegistration> registration;
  std::shared_ptr<TcpSocketControl> control;
  // The connection (half-open, or in TIME-WAIT) whose permits this one took: the service
  // removes it first.
  std::shared_ptr<TcpSocketControl> evicted;
};

}  // namespace netstack_brastack::tcp
