#pragma once
// The record of one admitted connection on its way from the packet input to the connection
// service.

#include <memory>
#include <optional>

#include "brastack/socket/tcp.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "tcp/admission.hpp"

namespace netstack_brastack::tcp {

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
