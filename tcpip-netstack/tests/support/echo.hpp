#pragma once
// A server on the stack that echoes every connection it accepts, as long as each lasts.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "netstack_brastack/tcp/stream.hpp"
#include "platform/runtime/runtime.hpp"

namespace netstack_test {

inline platform::runtime::Task<void> echo(netstack_brastack::tcp::TcpStream stream) {
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    const std::size_t n = (co_await stream.read(buffer)).value_or(0);
    if (n == 0 || !co_await stream.write_all(std::span(buffer).first(n))) co_return;
  }
}

inline platform::runtime::Task<void> echo_all(netstack_brastack::tcp::TcpListener* listener) {
  while (auto stream = co_await listener->accept()) platform::runtime::spawn(echo(std::move(*stream))).detach();
}

}  // namespace netstack_test
