#pragma once
// The clients whose ACKs proved their SYN cookies when no socket could be had. Their TCP took
// the connection for open when the SYN|ACK came, so they are neither refused nor reset: each
// waits, its segments dropped (it sends them again), until a socket frees and its connection
// opens from what its cookie kept, or its time is up. An ACK proves that its sender receives
// at the address it claims, so spoofed SYNs never get here, and a small table is enough.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "brastack/socket/tcp.hpp"
#include "netstack_brastack/device.hpp"
#include "platform/clock.hpp"
#include "tcp/admission.hpp"
#include "tcp/syn_cookie.hpp"

namespace netstack_brastack::tcp::packet_input {

// Clients kept at once: a few devices' bursts of new connections at the same moment, each
// client holding the one segment that proved it (at most a device MTU).
inline constexpr std::size_t PROVEN_CLIENTS_LIMIT = 64;
// How long a client waits for a socket: as long as a cookie lives at least.
inline constexpr std::chrono::seconds PROVEN_CLIENT_WAIT = COOKIE_PERIOD;

struct ProvenClient {
  SocketTuple tuple;
  brastack::socket::tcp::AnsweredSyn syn;
  // The segment that proved the cookie: the connection, once open, takes it in, so that its
  // handshake completes even where the client has nothing more to send.
  device::Packet ack;
  platform::Instant until;
};

class ProvenClients {
 public:
  bool empty() const noexcept { return clients_.empty(); }
  // The client waiting with this tuple, if one is.
  const ProvenClient* find(const SocketTuple& tuple) const noexcept;
  // Keeps the client; false, keeping nothing, when as many wait as may.
  bool keep(ProvenClient client);
  // The client that has waited longest, once those whose time is up (at `now`) are gone.
  const ProvenClient* oldest(platform::Instant now);
  ProvenClient take_oldest();
  void forget(const SocketTuple& tuple);

 private:
  std::deque<ProvenClient> clients_;  // oldest first
};

}  // namespace netstack_brastack::tcp::packet_input
