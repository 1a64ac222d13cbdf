// The stack alone on a TUN device, with the interop tests' pumps, and a device of raw packets
// on a second TUN device, the kernel forwarding between the two: connections whose data comes
// in one-byte segments at 50,000 a second, each reset by the device once its FIN is
// acknowledged, are taken whole, and once each has gone the process's heap is back where it
// was before the first, however many segments came.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/heap.hpp"
#include "../support/kernel_peer.hpp"
#include "../support/packets.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace raw_device_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpListener;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CONNECTIONS = 4;
constexpr std::size_t CONNECTION_BYTES = 50'000;
// 50,000 segments a second, a batch each millisecond.
constexpr std::size_t SEGMENTS_PER_MS = 50;
// What the heap may hold beyond where it was once the connections have gone: well below a
// connection's buffers (1.3 MB), or a few bytes for each of its 50,000 segments.
constexpr std::size_t HEAP_SLACK = 256 * 1024;
constexpr auto WAIT_BOUND = std::chrono::seconds(60);
// Room in each TUN device's queue for every packet of a connection: while the thread of the
// stack and its pumps falls behind on a loaded machine, the kernel queues what the device sends
// instead of dropping it, which would stall this device, since it sends nothing again.
constexpr std::size_t TUN_QUEUE = 2 * CONNECTION_BYTES;

const std::string STACK_TUN = "tunbytes";
const std::string DEVICE_TUN = "tunbytesdev";
const SocketAddress SERVICE{platform::net::IpAddr::v4(192, 168, 120, 10), 80};

// What the device saw of one connection.
struct Outcome {
  bool opened = false;
  // Of its bytes and its FIN, those the stack acknowledged.
  std::uint32_t acknowledged = 0;
};

// The device's end of one connection, on its TUN device (non-blocking).
class RawConnection {
 public:
  RawConnection(int tun, std::uint16_t port, std::uint32_t isn)
      : tun_(tun), device_{platform::net::IpAddr::v4(10, 78, 0, 2), port}, isn_(isn) {}

  Outcome run() {
    send(syn_repr(isn_));
    if (!wait_for([&] { return stack_next_.has_value(); })) return {};
    send(segment(0, tcp::Control::None));
    const std::uint8_t byte[1] = {'b'};
    const auto start = Clock::now();
    for (std::size_t at = 0; at < CONNECTION_BYTES; ++at) {
      if (at % SEGMENTS_PER_MS == 0) {
        take_in(0);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at / SEGMENTS_PER_MS));
      }
      tcp::Repr data = segment(at, tcp::Control::Psh);
      data.payload = byte;
      send(data);
    }
    send(segment(CONNECTION_BYTES, tcp::Control::Fin));
    const tcp::SeqNumber end = first_byte() + (CONNECTION_BYTES + 1);
    wait_for([&] { return acked_ >= end; });
    // The device goes, as one that resets its connections does: at the stack's RCV.NXT.
    tcp::Repr reset = segment(CONNECTION_BYTES + 1, tcp::Control::Rst);
    reset.ack_number.reset();
    send(reset);
    return {true, static_cast<std::uint32_t>(acked_ - first_byte())};
  }

 private:
  tcp::SeqNumber first_byte() const { return tcp::SeqNumber(isn_ + 1); }
  tcp::Repr segment(std::size_t offset, tcp::Control control) const {
    tcp::Repr repr;
    repr.control = control;
    repr.seq_number = first_byte() + offset;
    repr.ack_number = stack_next_;
    repr.window_len = 65535;
    return repr;
  }
  void send(const tcp::Repr& repr) {
    const auto packet = tcp_packet(device_, SERVICE, repr);
    (void)::write(tun_, packet.data(), packet.size());
  }
  // Takes in what the stack sent this connection, waiting up to `wait_ms` for it.
  void take_in(int wait_ms) {
    pollfd readable{tun_, POLLIN, 0};
    if (::poll(&readable, 1, wait_ms) <= 0) return;
    for (;;) {
      const ssize_t n = ::read(tun_, buffer_.data(), buffer_.size());
      if (n <= 0) return;
      const auto segment = parse_tcp(std::vector(buffer_.begin(), buffer_.begin() + n));
      if (!segment || segment->destination != device_) continue;
      if (segment->repr.control == tcp::Control::Syn) {
        stack_next_ = segment->repr.seq_number + 1;
        acked_ = first_byte();
      } else if (segment->repr.ack_number && *segment->repr.ack_number > acked_) {
        acked_ = *segment->repr.ack_number;
      }
    }
  }
  template <class Done>
  bool wait_for(Done done) {
    const auto until = Clock::now() + WAIT_BOUND;
    while (!done() && Clock::now() < until) take_in(10);
    return done();
  }

  int tun_;
  SocketAddress device_;
  std::uint32_t isn_;
  std::optional<tcp::SeqNumber> stack_next_;
  tcp::SeqNumber acked_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

// The stack's side: the bytes each connection brought, read to its end, in order of the
// connections.
Task<void> count_bytes(TcpListener* listener, std::vector<std::size_t>* received) {
  while (auto stream = co_await listener->accept()) {
    rt::spawn([](TcpStream stream, std::vector<std::size_t>* received) -> Task<void> {
      std::vector<std::uint8_t> buffer(65536);
      std::size_t count = 0;
      while (const std::size_t n = (co_await stream.read(buffer)).value_or(0)) count += n;
      received->push_back(count);
    }(std::move(*stream), received))
        .detach();
  }
}

// Whether `done` came within the bound, looking every 10 ms.
template <class Done>
Task<bool> eventually(Done done) {
  const auto until = rt::now() + WAIT_BOUND;
  while (!done() && rt::now() < until) co_await rt::sleep(std::chrono::milliseconds(10));
  co_return done();
}

Task<void> one_byte_segments() {
  auto stack_fd = open_tun(STACK_TUN);
  CO_ASSERT_TRUE(stack_fd, stack_fd.error().message());
  auto tun = rt::AsyncFd::adopt(*stack_fd);
  CO_ASSERT_TRUE(tun);
  auto device_fd = open_tun(DEVICE_TUN);
  CO_ASSERT_TRUE(device_fd, device_fd.error().message());
  // The device reads and writes it from its own thread; this owns it.
  auto device_tun = rt::AsyncFd::adopt(*device_fd);
  CO_ASSERT_TRUE(device_tun);
  // The kernel forwards what comes in on either device to the other: it is no end of the
  // connections, only their path.
  const std::string queue = " txqueuelen " + std::to_string(TUN_QUEUE);
  for (const std::string& name : {STACK_TUN, DEVICE_TUN}) {
    CO_ASSERT_TRUE(test_support::run_command("ip link set " + name + " up mtu 1500" + queue));
    CO_ASSERT_TRUE(test_support::run_command("sysctl -qw net.ipv4.conf." + name + ".forwarding=1"));
  }
  CO_ASSERT_TRUE(test_support::run_command("ip route add 192.168.120.0/24 dev " + STACK_TUN));
  CO_ASSERT_TRUE(test_support::run_command("ip route add 10.78.0.0/24 dev " + DEVICE_TUN));

  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  CleanPath path(&*tun, built.stack);
  std::vector<std::size_t> received;
  auto server = rt::spawn(count_bytes(&*built.listener, &received));
  // The tasks take their buffers as they start.
  co_await rt::sleep(std::chrono::milliseconds(10));

  const std::size_t before = heap_in_use();
  std::mt19937 isns(79);
  for (std::size_t c = 0; c < CONNECTIONS; ++c) {
    const int fd = device_tun->fd();
    const auto port = static_cast<std::uint16_t>(41000 + c);
    const std::uint32_t isn = isns();
    auto device = rt::spawn_blocking([fd, port, isn] { return RawConnection(fd, port, isn).run(); });
    const auto outcome = co_await std::move(device);
    CO_ASSERT_TRUE(outcome && outcome->opened, "connection " + std::to_string(c));
    EXPECT_EQ(outcome->acknowledged, CONNECTION_BYTES + 1) << "connection " << c;
    CO_ASSERT_TRUE(co_await eventually([&] { return received.size() > c; }), "connection " + std::to_string(c));
    EXPECT_EQ(received[c], CONNECTION_BYTES) << "connection " << c;
    CO_ASSERT_TRUE(co_await eventually([&] { return heap_in_use() <= before + HEAP_SLACK; }),
                   "after connection " + std::to_string(c) + " the heap holds " +
                       std::to_string(heap_in_use() - before) + " bytes more than before the first");
  }
  server.abort();
  runner.abort();
}

TEST(RawDeviceInterop, ConnectionsOfOneByteSegmentsAreTakenWholeAndLeaveTheHeapAsItWas) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  test_support::run_current_thread(one_byte_segments);
}

}  // namespace raw_device_test
}  // namespace netstack_test
