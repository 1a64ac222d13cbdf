#pragma once
// A user-space UDP impairment proxy: clients send to its address, it forwards to the target
// through a simulated path (delay, loss, reordering, duplication, a rate-limited queue, CE
// marking, an MTU limit) and carries the target's answers back through another. Each
// client address gets its own upstream socket, so answers find their way back. rebind()
// moves every client to a new upstream port, as a rebinding NAT would.
//
//   auto proxy = ImpairmentProxy::bind({.listen = ..., .target = ..., .toward_target = {...}});
//   co_await select(proxy->run(), stop.cancelled());

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/runtime/task.hpp"
#include "quic_impair/delay_line.hpp"
#include "quic_sim/link.hpp"

namespace quic_impair {

struct ProxyConfig {
  SocketAddress listen;
  SocketAddress target;
  quic_sim::LinkConfig toward_target{};
  quic_sim::LinkConfig toward_client{};
  std::uint64_t seed = 1;
  std::size_t max_clients = 16;  // datagrams from further addresses are dropped
  // Receive buffer of each of the proxy's sockets (root may go past the system's limit); 0
  // keeps the kernel's default. A benchmark's proxy needs room for bursts, so that what it
  // drops is only what its paths drop.
  int socket_buffer_bytes = 0;
};

struct ProxyStats {
  quic_sim::LinkStats toward_target;
  quic_sim::LinkStats toward_client;
  std::uint64_t clients = 0;
  std::uint64_t refused_clients = 0;  // datagrams dropped for max_clients
  std::uint64_t rebound_flows = 0;    // upstream sockets replaced after rebind()
};

// What happens to a client's old upstream port when it moves to a new one.
enum class OldPort : std::uint8_t {
  Open,    // still carries the target's answers back to the client
  Closed,  // closed: what the target sends there is lost
};

class ImpairmentProxy {
 public:
  // Binds the listening socket; call inside the runtime.
  static std::expected<ImpairmentProxy, std::error_code> bind(const ProxyConfig& config);

  SocketAddress local_addr() const;
  // Forwards both ways until dropped (which stops every task of the proxy). Its tasks share
  // the proxy's state, so the proxy object itself may go first.
  platform::runtime::Task<void> run() const;
  ProxyStats stats() const;
  // New paths for datagrams offered from now on (held ones keep their instants), so that one
  // proxy can carry a run through several paths. From any thread.
  void set_paths(const quic_sim::LinkConfig& toward_target, const quic_sim::LinkConfig& toward_client) const;
  // Every client's next datagram toward the target leaves from a new upstream port; the
  // old port stays open or closes then. From any thread.
  void rebind(OldPort old_port) const;
  // The clients' upstream ports (the source ports the target sees), in no particular order.
  std::vector<std::uint16_t> upstream_ports() const;

 private:
  struct State;
  explicit ImpairmentProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quic_impair
