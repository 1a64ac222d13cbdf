#pragma once
// Peers for the impairment tests: an echo server and a counting receiver on real sockets.

#include <functional>
#include <map>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "support/sockets.hpp"
#include "veltra/runtime.hpp"

namespace quic_impair::testing {

using namespace std::chrono_literals;
using platform::runtime::Task;
using veltra::testing::BoundSocket;
using veltra::testing::ip;
using veltra::testing::wrap;
using veltra::testing::yield_once;

// Answers every datagram with the same bytes and ECN codepoint, until dropped.
inline Task<void> echo(std::shared_ptr<veltra::AsyncUdpSocket> socket) {
  std::vector<std::uint8_t> buffer(1 << 16);
  const platform::MutableByteView slot(buffer);
  veltra::udp::RecvMeta meta;
  for (;;) {
    const auto got = co_await socket->poll_recv(std::span(&slot, 1), std::span(&meta, 1));
    if (!got) continue;
    (void)socket->try_send({meta.addr, meta.ecn, std::span(buffer).first(meta.len), std::nullopt, std::nullopt});
  }
}

struct Arrival {
  platform::Instant at;
  std::uint32_t number;  // the first four bytes
  std::optional<veltra::udp::EcnCodepoint> ecn;
};

// Everything that arrives until `done` says the collection is complete, or until `limit`
// passes: a bound for a broken test only, generous enough for a loaded machine. `done` sees
// what arrived so far; it is asked again after each arrival and every few milliseconds
// while none comes, so it may also wait on what other tasks count (a datagram lost on the
// way arrives never).
inline Task<std::vector<Arrival>> collect_until(std::shared_ptr<veltra::AsyncUdpSocket> socket,
                                                std::function<bool(const std::vector<Arrival>&)> done,
                                                platform::Duration limit = 60s) {
  std::vector<Arrival> arrivals;
  std::vector<std::uint8_t> buffer(1 << 16);
  const platform::MutableByteView slot(buffer);
  veltra::udp::RecvMeta meta;
  const platform::Instant deadline = platform::runtime::now() + limit;
  while (!done(arrivals)) {
    const platform::Instant now = platform::runtime::now();
    if (now >= deadline) co_return arrivals;
    const auto got = co_await platform::runtime::timeout(std::min<platform::Duration>(deadline - now, 10ms),
                                                         socket->poll_recv(std::span(&slot, 1), std::span(&meta, 1)));
    if (!got || !*got) continue;
    // Datagrams that arrived back to back may come coalesced: one arrival per stride.
    const std::size_t stride = std::max<std::size_t>(meta.stride, 1);
    for (std::size_t at = 0; at < meta.len; at += stride) {
      std::uint32_t number = 0;
      std::memcpy(&number, buffer.data() + at, std::min<std::size_t>(4, meta.len - at));
      arrivals.push_back({platform::runtime::now(), number, meta.ecn});
    }
  }
  co_return arrivals;
}

// The number of a datagram sent after the ones a test counts: on loopback one socket's
// datagrams arrive in the order they were sent, so once it is in, nothing sent before it is
// still on the way.
inline constexpr std::uint32_t MARKER = 0xffffffff;

inline bool marker_arrived(const std::vector<Arrival>& arrivals) {
  return !arrivals.empty() && arrivals.back().number == MARKER;
}

inline std::vector<std::uint8_t> numbered(std::uint32_t number, std::size_t size = 200) {
  std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(number));
  std::memcpy(bytes.data(), &number, 4);
  return bytes;
}

}  // namespace quic_impair::testing
