// The Linux kernel's TCP as a client of a stack that a SYN flood from spoofed sources fills:
// after a burst, and while a flood goes on, the kernel is served by its first SYN, which the
// stack answers with a SYN cookie; the connection keeps window scaling, SACK and timestamps,
// as the kernel's end shows.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "../support/device_peer.hpp"
#include "../support/echo.hpp"
#include "../support/kernel_peer.hpp"
#include "../support/packets.hpp"
#include "../support/run.hpp"
#include "platform/runtime/blocking.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_syn_flood_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;
using namespace std::chrono_literals;

constexpr std::string_view MESSAGE = "through the flood";

using Packets = rt::mpsc::Sender<std::vector<std::uint8_t>>;

// The kernel's packets towards the stack, counting its SYNs.
Task<void> counting_tun_to_stack(rt::AsyncFd* tun, Packets to_stack, std::atomic<int>* syns) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto got = co_await tun->io(rt::Interest::Readable, [&] { return ::read(tun->fd(), buffer.data(), buffer.size()); });
    if (!got) co_return;
    std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    if (auto segment = parse_tcp(packet); segment && segment->repr.control == tcp::Control::Syn &&
                                          !segment->repr.ack_number) {
      syns->fetch_add(1, std::memory_order_relaxed);
    }
    if (!co_await to_stack.send(std::move(packet))) co_return;
  }
}

const SocketAddress GATEWAY{platform::net::IpAddr::v4(192, 168, 100, 10), 80};
// An ACK from a source the stack never heard of, sent after a burst: the stack takes in its
// packets in order, so the reset that answers it says every SYN before it was taken in.
const SocketAddress PROBE{platform::net::IpAddr::v4(10, 99, 0, 1), 4242};

std::vector<std::uint8_t> probe() {
  tcp::Repr repr;
  repr.seq_number = tcp::SeqNumber(1);
  repr.ack_number = tcp::SeqNumber(1);
  repr.window_len = 65535;
  return tcp_packet(PROBE, GATEWAY, repr);
}

// The stack's packets out to the TUN, noting the reset that answers the probe.
Task<void> stack_to_tun(netstack_brastack::stack::StackStream* stream, rt::AsyncFd* tun, bool* probe_answered) {
  std::vector<std::vector<std::uint8_t>> out(1);
  while (auto packet = co_await stream->next()) {
    if (auto segment = parse_tcp(*packet);
        segment && segment->destination == PROBE && segment->repr.control == tcp::Control::Rst) {
      *probe_answered = true;
    }
    out[0] = std::move(*packet);
    co_await write_to_tun(tun, out);
  }
}

// SYNs from spoofed sources that never answer, `per_second` of them, spread over time (one
// batch every 10 ms, as many as are due), until `count` went, then the probe; or until `stop`
// is set.
Task<void> flood(Packets to_stack, std::uint64_t per_second, std::uint64_t count, const std::atomic<bool>* stop) {
  const auto start = rt::now();
  std::uint64_t sent = 0;
  while (sent < count && !stop->load(std::memory_order_acquire)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - start);
    const std::uint64_t due =
        std::min(count, static_cast<std::uint64_t>(elapsed.count()) * per_second / 1'000'000 + 1);
    for (; sent < due; ++sent) {
      const auto i = static_cast<std::uint32_t>(sent);
      const SocketAddress spoofed{platform::net::IpAddr::v4(10, 98, static_cast<std::uint8_t>(i >> 8),
                                                            static_cast<std::uint8_t>(i)),
                                  static_cast<std::uint16_t>(1024 + (i % 60000))};
      if (!co_await to_stack.send(syn(spoofed, GATEWAY, 7 * i))) co_return;
    }
    if (sent < count) co_await rt::sleep(10ms);
  }
  if (sent == count) (void)co_await to_stack.send(probe());
}

// What the kernel client saw.
struct Served {
  bool connected = false;
  int syns = 0;  // the SYNs it had sent when its connect returned
  std::string echoed;
  std::string error;
  // What its end of the connection agreed with the stack, as `ss -i` shows it: the
  // options (timestamps, SACK, window scaling) and the stack's window scale.
  std::uint8_t options = 0;
  std::uint8_t stack_window_scale = 0;
};

Served connect_and_echo(const std::atomic<int>* syns) {
  Served served;
  const int fd = connect_to_stack(false, served.error);
  served.syns = syns->load(std::memory_order_relaxed);
  if (fd < 0) return served;
  served.connected = true;
  tcp_info info{};
  socklen_t info_length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0) {
    served.options = info.tcpi_options;
    served.stack_window_scale = info.tcpi_snd_wscale;
  }
  if (::send(fd, MESSAGE.data(), MESSAGE.size(), MSG_NOSIGNAL) < 0) served.error = std::strerror(errno);
  char chunk[256];
  while (served.echoed.size() < MESSAGE.size()) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      served.error = n < 0 ? std::strerror(errno) : "end of stream";
      break;
    }
    served.echoed.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return served;
}

struct FloodCase {
  const char* name;
  std::uint32_t sockets;     // the stack's socket limit
  std::uint64_t per_second;  // the flood's rate
  std::uint64_t count;       // SYNs in all; unbounded while the client is measured when 0
  std::chrono::milliseconds client_after;  // after the flood's start
};

Task<void> kernel_client_is_served_by_its_first_syn(FloodCase c) {
  auto tun = client_tun("tunsynflood");
  CO_ASSERT_TRUE(tun, c.name);
  // The gateway's buffer sizes.
  auto built = build_stack(std::move(StackBuilder()
                                         .device_mtu(1500)
                                         .tcp_socket_limit(c.sockets)
                                         .stream_buffer_capacities(32768, 32768)
                                         .socket_buffer_capacities(393216, 819200)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto server = rt::spawn(echo_all(&*built.listener));
  bool probe_answered = false;
  auto to_tun = rt::spawn(stack_to_tun(&built.stack.stream(), &*tun, &probe_answered));
  auto [packets, to_feed] = rt::mpsc::channel<std::vector<std::uint8_t>>(64);
  auto feeder = rt::spawn(feed(std::move(to_feed), &built.stack.sink()));
  std::atomic<int> syns{0};
  auto to_stack = rt::spawn(counting_tun_to_stack(&*tun, packets, &syns));
  std::atomic<bool> stop{false};
  auto flooding = rt::spawn(flood(std::move(packets), c.per_second, c.count == 0 ? UINT64_MAX : c.count, &stop));

  co_await rt::sleep(c.client_after);
  if (c.count != 0) {
    // A slow build takes the burst in over far more time than it lasted: the client comes
    // once the stack has taken in all of it, not behind what it still has to.
    const auto bound = rt::now() + 240s;
    while (!probe_answered && rt::now() < bound) co_await rt::sleep(10ms);
    CO_ASSERT_TRUE(probe_answered, c.name);
  }
  auto job = rt::spawn_blocking([&syns] { return connect_and_echo(&syns); });
  auto client = co_await rt::timeout(120s, std::move(job));
  stop = true;
  CO_ASSERT_TRUE(client && *client, c.name);
  const Served& served = **client;
  EXPECT_TRUE(served.connected) << c.name << ": " << served.error;
  // Its first SYN, answered with a cookie whatever holds the sockets.
  EXPECT_EQ(served.syns, 1) << c.name;
  EXPECT_EQ(served.echoed, MESSAGE) << c.name << ": " << served.error;
  // The cookie kept what the kernel's SYN asked for: the ACK's timestamp echo brought back
  // its window scale and SACK, and the stack announced its own scale (its 393,216-byte
  // receive buffer needs 3).
  constexpr std::uint8_t KEPT = TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE;
  EXPECT_EQ(served.options & KEPT, KEPT) << c.name;
  EXPECT_EQ(served.stack_window_scale, 3) << c.name;
  flooding.abort();
  server.abort();
  to_stack.abort();
  feeder.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelSynFlood, AKernelClientIsServedByItsFirstSynWithItsOptionsDuringAndAfterASynFlood) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (auto missing = tun_missing()) GTEST_SKIP() << *missing;
  const FloodCase cases[] = {
      {"3,000 SYNs in 0.3 s against the gateway's 1,024 sockets, the client 2 s later", 1024, 10'000, 3000, 2000ms},
      {"a flood that goes on at twice a Home stack's 64 sockets a second", 64, 128, 0, 2000ms},
  };
  for (const FloodCase& c : cases) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on(kernel_client_is_served_by_its_first_syn(c));
  }
}

}  // namespace kernel_syn_flood_test
}  // namespace netstack_test
