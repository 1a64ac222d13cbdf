#pragma once
// What the stack builder hands the TCP runner.

#include <cstddef>
#include <optional>

#include "brastack/time.hpp"
#include "netstack_brastack/tcp/socket_pool.hpp"

namespace netstack_brastack::tcp {

struct RunnerConfig {
  std::size_t socket_receive = 0;
  std::size_t socket_send = 0;
  std::size_t stream_receive = 0;
  std::size_t stream_send = 0;
  std::size_t socket_limit = 0;
  std::optional<socket_pool::TcpSocketLease> lease;
  // Buffer auto-tuning: how far one socket's receive and send buffers may grow (none below
  // their configured sizes), and the bytes all of them may add together.
  std::size_t socket_receive_limit = 0;
  std::size_t socket_send_limit = 0;
  std::uint64_t buffer_growth_budget = 0;
  // How long an orphan waits for a window kept closed on its data, and for the peer's FIN:
  // the socket's own bounds unless set. Only tests set them, shorter.
  std::optional<brastack::time::Duration> orphan_closed_window = std::nullopt;
  std::optional<brastack::time::Duration> orphan_fin_wait_2 = std::nullopt;
  // How long a connection waits for a peer that takes nothing of what it has to send: the
  // socket's own bound unless set. Only tests set it, shorter.
  std::optional<brastack::time::Duration> silent_peer_limit = std::nullopt;
};

}  // namespace netstack_brastack::tcp
