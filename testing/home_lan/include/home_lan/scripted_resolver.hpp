#pragma once
// A DNS resolver of the tests' own on a UDP socket, for the faults no real server shows:
// every query it receives is answered with what the test's script returns for it (nothing,
// or datagrams sent in order, each after a delay of its own, while other queries are served),
// on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "home_lan/dns_wire.hpp"
#include "platform/net/ip.hpp"

namespace home_lan {

struct ScriptedDatagram {
  WireBytes bytes;
  std::chrono::milliseconds delay{0};  // after the previous datagram (or the query)
};

// The datagrams to send for the `index`-th query (0 first).
using ResolverScript = std::function<std::vector<ScriptedDatagram>(const WireBytes& query, std::size_t index)>;

// A UDP socket bound to `address` (port 0 picks one) in the calling thread's namespace, or
// -1 with errno.
int bind_udp(const platform::net::SocketAddr& address);

// The header and question of `query` with QR and `extra_flags` set and no records: the
// shape of an empty answer (`extra_flags` may carry AA, TC or an RCODE).
WireBytes reply_to(std::span<const std::uint8_t> query, std::uint16_t extra_flags = 0);

class ScriptedUdpResolver {
 public:
  // Takes a bound UDP socket (see bind_udp, HomeLan::open_home_socket); closes it at the end.
  ScriptedUdpResolver(int bound_fd, ResolverScript script);
  ~ScriptedUdpResolver();
  ScriptedUdpResolver(const ScriptedUdpResolver&) = delete;
  ScriptedUdpResolver& operator=(const ScriptedUdpResolver&) = delete;

  platform::net::SocketAddr address() const { return address_; }
  std::vector<WireBytes> queries() const;
  // Where each query came from, in the same order.
  std::vector<platform::net::SocketAddr> senders() const;
  // Whether `count` queries arrived within `limit`.
  bool wait_for_queries(std::size_t count, std::chrono::milliseconds limit) const;
  // How many scripted datagrams have been sent.
  std::size_t sent() const;

 private:
  void serve();

  int fd_;
  int stop_[2] = {-1, -1};
  ResolverScript script_;
  platform::net::SocketAddr address_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::vector<WireBytes> queries_;
  std::vector<platform::net::SocketAddr> senders_;
  std::size_t sent_ = 0;
  std::thread thread_;
};

}  // namespace home_lan
