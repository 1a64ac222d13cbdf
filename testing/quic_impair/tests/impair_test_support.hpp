#pragma once
// Peers for the impairment tests: an echo server and a counting receiver on real sockets.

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

// Everything that arrives until nothing has come for `quiet`.
inline Task<std::vector<Arrival>> collect(std::shared_ptr<veltra::AsyncUdpSocket> socket, platform::Duration quiet) {
  std::vector<Arrival> arrivals;
  std::vector<std::uint8_t> buffer(1 << 16);
  const platform::MutableByteView slot(buffer);
  veltra::udp::RecvMeta meta;
  for (;;) {
    const auto got = co_await platform::runtime::timeout(quiet, socket->poll_recv(std::span(&slot, 1), std::span(&meta, 1)));
    if (!got) co_return arrivals;
    if (!*got) continue;
    // Datagrams that arrived back to back may come coalesced: one arrival per stride.
    const std::size_t stride = std::max<std::size_t>(meta.stride, 1);
    for (std::size_t at = 0; at < meta.len; at += stride) {
      std::uint32_t number = 0;
      std::memcpy(&number, buffer.data() + at, std::min<std::size_t>(4, meta.len - at));
      arrivals.push_back({platform::runtime::now(), number, meta.ecn});
    }
  }
}

inline std::vector<std::uint8_t> numbered(std::uint32_t number, std::size_t size = 200) {
  std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(number));
  std::memcpy(bytes.data(), &number, 4);
  return bytes;
}

}  // namespace quic_impair::testing
