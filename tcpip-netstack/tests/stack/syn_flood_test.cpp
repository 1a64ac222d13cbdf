// A SYN flood from spoofed sources, each SYN sent once, at many times a stack's sockets a
// second: a client that connects as a kernel does (SYNs at 0, 1, 3, 7 and 15 s) after 5.5 s
// of it is served by its first SYN or its first retry, whatever the flood's rate, and the
// flood's half-open connections hold no buffers.

#include <gtest/gtest.h>

#include "../support/device_peer.hpp"
#include "../support/echo.hpp"
#include "../support/heap.hpp"
#include "../support/run.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace stack_syn_flood_test {

namespace rt = platform::runtime;
namespace socket_pool = netstack_brastack::tcp::socket_pool;
using netstack_brastack::stack::StackBuilder;
using namespace std::chrono_literals;

using Packets = rt::mpsc::Sender<std::vector<std::uint8_t>>;

// The segments for the client; the rest (SYN|ACKs to spoofed sources) go nowhere.
Task<void> route(StackStream* stream, rt::mpsc::Sender<SegmentOut> to) {
  for (;;) {
    auto packet = co_await stream->next();
    if (!packet) co_return;
    auto segment = parse_tcp(*packet);
    if (!segment || segment->destination != DEVICE) continue;
    if (!co_await to.send(std::move(*segment))) co_return;
  }
}

// SYN number `i` of the flood, from a source of its own that never answers.
std::vector<std::uint8_t> spoofed_syn(std::uint32_t i) {
  const SocketAddress source{platform::net::IpAddr::v4(10, static_cast<std::uint8_t>(100 + (i >> 16)),
                                                       static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)),
                             static_cast<std::uint16_t>(1024 + i % 60000)};
  return syn(source, HOME, 7 * i);
}

// `burst` SYNs at once, then `per_second` of them, spread over time (one batch each
// millisecond, as many as are due), as long as the test lasts.
Task<void> flood(Packets to_stack, std::uint32_t burst, std::uint64_t per_second) {
  std::uint32_t sent = 0;
  for (; sent < burst; ++sent) {
    if (!co_await to_stack.send(spoofed_syn(sent))) co_return;
  }
  const auto start = rt::now();
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - start);
    const auto due = burst + static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed.count()) * per_second / 1'000'000);
    for (; sent < due; ++sent) {
      if (!co_await to_stack.send(spoofed_syn(sent))) co_return;
    }
    co_await rt::sleep(1ms);
  }
}

// The kernel's SYN times: its first, then again after 1, 2, 4 and 8 s.
constexpr std::chrono::seconds SYN_AT[] = {0s, 1s, 3s, 7s, 15s};
constexpr std::chrono::seconds GIVES_UP_AT = 31s;
constexpr std::string_view MESSAGE = "through the flood";

// What the client saw: how many SYNs it had sent when its connection was made, or 0.
struct Served {
  int syns = 0;
  std::string echoed;
};

// A client that connects as a kernel does and sends its message, sending it again each second
// until it is echoed.
Task<Served> kernel_like_client(Packets to_stack, rt::mpsc::Receiver<SegmentOut>* segments) {
  DeviceConnection device{nullptr, nullptr};
  const auto started = rt::now();
  Served served;
  std::optional<SegmentOut> syn_ack;
  for (std::size_t attempt = 0; attempt < std::size(SYN_AT) && !syn_ack; ++attempt) {
    co_await rt::sleep_until(started + SYN_AT[attempt]);
    (void)co_await to_stack.send(tcp_packet(device.device, device.home, syn_repr(device.next.value())));
    served.syns = static_cast<int>(attempt + 1);
    const auto until = attempt + 1 < std::size(SYN_AT) ? started + SYN_AT[attempt + 1] : started + GIVES_UP_AT;
    while (!syn_ack && rt::now() < until) {
      auto got = co_await rt::timeout_at(until, segments->recv());
      if (!got || !*got) break;
      if ((*got)->repr.control == tcp::Control::Syn && (*got)->repr.ack_number == device.next + 1) syn_ack = std::move(**got);
    }
  }
  if (!syn_ack) {
    served.syns = 0;
    co_return served;
  }
  device.next = device.next + 1;
  device.acked = syn_ack->repr.seq_number + 1;
  auto data = device.segment(tcp::Control::Psh);
  data.payload = platform::as_bytes(MESSAGE);
  while (served.echoed.size() < MESSAGE.size() && rt::now() < started + GIVES_UP_AT) {
    (void)co_await to_stack.send(tcp_packet(device.device, device.home, data));
    const auto until = rt::now() + 1s;
    while (served.echoed.size() < MESSAGE.size()) {
      auto got = co_await rt::timeout_at(until, segments->recv());
      if (!got || !*got) break;
      if ((*got)->repr.seq_number == device.acked + served.echoed.size())
        served.echoed.append((*got)->payload.begin(), (*got)->payload.end());
    }
  }
  if (served.echoed != MESSAGE) served.syns = 0;
  co_return served;
}

struct FloodCase {
  const char* name;
  std::uint32_t sockets;  // what the flood can take
  std::uint32_t times;    // the flood's rate: this many times the sockets a second
  bool pool;              // a Home stack whose pool lease runs out first
};

Task<void> client_served_through_a_flood(FloodCase c) {
  // The gateway's buffer sizes.
  auto builder = std::move(StackBuilder()
                               .tcp_socket_limit(c.sockets)
                               .stream_buffer_capacities(32768, 32768)
                               .socket_buffer_capacities(393216, 819200));
  std::optional<socket_pool::TcpSocketLease> other;
  std::vector<socket_pool::TcpSocketPermit> others_sockets;
  if (c.pool) {
    // 16 sockets, 2 leases of 4 protected each: the other lease takes its own 4 and all 8
    // shared ones, the stack's lease keeps its protected 4.
    auto pool = *socket_pool::TcpSocketPool::create(16, 2, 4, 16);
    other = *pool.try_lease();
    for (int i = 0; i < 12; ++i) others_sockets.push_back(*other->try_reserve());
    builder.tcp_socket_lease(*pool.try_lease());
  }
  auto built = build_stack(std::move(builder));
  auto runner = rt::spawn(std::move(*built.runner));
  auto server = rt::spawn(echo_all(&*built.listener));
  auto [packets, to_feed] = rt::mpsc::channel<std::vector<std::uint8_t>>(64);
  auto feeder = rt::spawn(feed(std::move(to_feed), &built.stack.sink()));
  auto [segments_sender, segments] = rt::mpsc::channel<SegmentOut>(64);
  auto router = rt::spawn(route(&built.stack.stream(), std::move(segments_sender)));

  // Twice as many SYNs as the stack has sockets at once, then the flood.
  const std::size_t heap_before = heap_in_use();
  auto flooding = rt::spawn(flood(packets, 2 * c.sockets, std::uint64_t{c.times} * c.sockets));
  co_await rt::sleep(10ms);
  // Half-open connections hold no buffers: a few KiB each, not the 1.3 MB of an
  // established one.
  EXPECT_LT(heap_in_use() - heap_before, c.sockets * 16384) << c.name;
  co_await rt::sleep(5500ms);

  auto client = rt::spawn(kernel_like_client(packets, &segments));
  auto served = co_await std::move(client);
  CO_ASSERT_TRUE(served, c.name);
  EXPECT_EQ(served->echoed, MESSAGE) << c.name;
  // Its first SYN, or the one a kernel sends a second later.
  EXPECT_GE(served->syns, 1) << c.name;
  EXPECT_LE(served->syns, 2) << c.name;
  EXPECT_LT(heap_in_use() - heap_before, c.sockets * 16384 + 2 * 1024 * 1024) << c.name;
  flooding.abort();
  router.abort();
  feeder.abort();
  server.abort();
  runner.abort();
}

TEST(StackSynFlood, AClientIsServedByItsFirstSynOrItsFirstRetryWhateverTheFloodsRate) {
  const FloodCase cases[] = {
      {"64 sockets, a flood of twice as many SYNs a second", 64, 2, false},
      {"64 sockets, 16 times as many", 64, 16, false},
      {"64 sockets, 64 times as many", 64, 64, false},
      {"1,024 sockets, 32 times as many", 1024, 32, false},
      {"1,024 sockets, 64 times as many", 1024, 64, false},
      {"a Home stack's pool lease, twice as many", 4, 2, true},
  };
  for (const FloodCase& c : cases) {
    run_virtual([c] { return client_served_through_a_flood(c); });
  }
}

}  // namespace stack_syn_flood_test
}  // namespace netstack_test
