// The Linux kernel's TCP as a device whose window opens a little at a time. Its application
// reads at once; the path stands in for a device that keeps its buffer nearly full: past the
// first 65,535 bytes it lets the window's right edge move by 100 bytes every 10 ms, in the
// kernel's ACKs and in a copy of the last one sent on each such step. A sender that avoids
// silly windows sends full segments as the window opens; one that does not sent a 100-byte
// segment for each step.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "../support/kernel_peer.hpp"
#include "../support/packets.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_send_window_test {

namespace rt = platform::runtime;
using Clock = std::chrono::steady_clock;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;

constexpr std::uint32_t FIRST_WINDOW = 65535;
constexpr std::size_t ANSWER_BYTES = FIRST_WINDOW + (32 << 10);
constexpr auto STEP = std::chrono::milliseconds(10);
constexpr std::uint32_t STEP_BYTES = 100;
constexpr std::size_t MSS = 1460;

// The device's window as the path shapes it, and what the stack sent beyond the first window.
struct Shaper {
  std::optional<std::uint32_t> stack_isn;
  Clock::time_point opened;
  std::optional<SegmentOut> last_ack;  // the device's, as last passed on
  std::size_t segments_beyond = 0;     // the stack's data segments past the first window
  std::size_t smallest_beyond = MSS;

  // The device's segment on its way to the stack: a SYN that asks for no window scaling, so
  // that windows count bytes; an ACK whose window ends at the edge of now.
  void shape(std::vector<std::uint8_t>& packet) {
    auto segment = parse_tcp(packet);
    if (!segment) return;
    if (segment->repr.control == tcp::Control::Syn) {
      segment->repr.window_scale.reset();
    } else if (segment->repr.ack_number && stack_isn) {
      if (segment->repr.control == tcp::Control::None || segment->repr.control == tcp::Control::Psh) {
        last_ack = segment;
        last_ack->payload.clear();
      }
      segment->repr.window_len = window(*segment);
    } else {
      return;
    }
    segment->repr.payload = segment->payload;
    packet = tcp_packet(segment->source, segment->destination, segment->repr);
  }
  // The last ACK again, with the window of now.
  std::vector<std::uint8_t> window_update() const {
    SegmentOut update = *last_ack;
    update.repr.window_len = window(update);
    return tcp_packet(update.source, update.destination, update.repr);
  }
  std::uint16_t window(const SegmentOut& ack) const {
    const auto steps = static_cast<std::uint32_t>((Clock::now() - opened) / STEP);
    const std::uint32_t edge = *stack_isn + 1 + FIRST_WINDOW + STEP_BYTES * steps;
    const auto open = static_cast<std::int32_t>(edge - ack.repr.ack_number->value());
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(open, 0, ack.repr.window_len));
  }
  // The stack's segment on its way to the device.
  void note(const std::vector<std::uint8_t>& packet) {
    const auto segment = parse_tcp(packet);
    if (!segment) return;
    if (segment->repr.control == tcp::Control::Syn) {
      stack_isn = segment->repr.seq_number.value();
      opened = Clock::now();
    } else if (!segment->payload.empty() && stack_isn &&
               segment->repr.seq_number.value() - (*stack_isn + 1) >= FIRST_WINDOW) {
      ++segments_beyond;
      smallest_beyond = std::min(smallest_beyond, segment->payload.size());
    }
  }
};

Task<void> pump_in(rt::AsyncFd* tun, netstack_brastack::stack::StackSink* sink, Shaper* shaper) {
  std::vector<std::uint8_t> buffer(65536);
  auto next_step = Clock::now() + STEP;
  for (;;) {
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::microseconds>(next_step - Clock::now()),
                               std::chrono::microseconds{});
    auto got = co_await rt::timeout(wait, tun->io(rt::Interest::Readable, [&] {
      return ::read(tun->fd(), buffer.data(), buffer.size());
    }));
    std::vector<std::uint8_t> packet;
    if (!got) {
      next_step += STEP;
      if (!shaper->last_ack) continue;
      packet = shaper->window_update();
    } else if (!*got) {
      co_return;
    } else {
      packet.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**got));
      shaper->shape(packet);
    }
    if (!co_await sink->send(std::move(packet))) co_return;
  }
}

Task<void> pump_out(netstack_brastack::stack::StackStream* stream, rt::AsyncFd* tun, Shaper* shaper) {
  for (;;) {
    auto next = co_await stream->next();
    if (!next) co_return;
    shaper->note(*next);
    std::vector<ImpairedLink::Packet> deliver;
    deliver.push_back(std::move(*next));
    co_await write_to_tun(tun, deliver);
  }
}

Task<void> answer(netstack_brastack::tcp::TcpListener* listener) {
  auto stream = co_await listener->accept();
  if (!stream) co_return;
  const std::vector<std::uint8_t> bytes(ANSWER_BYTES, 'w');
  auto writing = stream->write_all(bytes);
  if (!co_await std::move(writing)) co_return;
  auto closing = stream->shutdown();
  co_await std::move(closing);
}

// The device reads the answer to its end as it comes.
std::size_t fetch(std::string& error) {
  const int fd = connect_to_stack(false, error);
  if (fd < 0) return 0;
  std::vector<std::uint8_t> chunk(65536);
  std::size_t read = 0;
  while (true) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    read += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return read;
}

Task<void> window_opened_bit_by_bit() {
  auto tun = client_tun("tun0");
  CO_ASSERT_TRUE(tun);
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  Shaper shaper;
  auto to_stack = rt::spawn(pump_in(&*tun, &built.stack.sink(), &shaper));
  auto to_tun = rt::spawn(pump_out(&built.stack.stream(), &*tun, &shaper));
  auto server = rt::spawn(answer(&*built.listener));

  std::string error;
  auto job = rt::spawn_blocking([&error] { return fetch(error); });
  auto read = co_await rt::timeout(std::chrono::seconds(120), std::move(job));
  CO_ASSERT_TRUE(read && *read);
  std::printf("%zu bytes past the first window in %zu segments, the smallest %zu bytes\n",
              ANSWER_BYTES - FIRST_WINDOW, shaper.segments_beyond, shaper.smallest_beyond);
  EXPECT_EQ(error, "");
  EXPECT_EQ(**read, ANSWER_BYTES);
  // Full segments; and should the path's steps come late, at most one smaller one for each
  // expiry of the override timer, which waits at least 200 ms, 20 steps.
  constexpr std::size_t BEYOND = ANSWER_BYTES - FIRST_WINDOW;
  EXPECT_LE(shaper.segments_beyond, BEYOND / MSS + BEYOND / (20 * STEP_BYTES) + 2);
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelSendWindow, ADeviceWhoseWindowOpensALittleAtATimeGetsFullSegments) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(window_opened_bit_by_bit());
}

}  // namespace kernel_send_window_test
}  // namespace netstack_test
