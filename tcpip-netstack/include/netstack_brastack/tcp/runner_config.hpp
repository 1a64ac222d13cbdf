#pragma once
// What the stack builder hands the TCP runner.

#include <cstddef>
#include <optional>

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
};

}  // namespace netstack_brastack::tcp
