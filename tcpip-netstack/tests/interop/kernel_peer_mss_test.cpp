// The Linux kernel's TCP as two devices on one TUN device: one whose SYNs announce an MSS of
// 1 (the option rewritten on the way in, as a device may send it), beside one that announces
// its own. The first gets segments of the stack's floor, not one byte each; the other's
// connections keep their full segments and are each served by their first SYN.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "../support/kernel_peer.hpp"
#include "../support/packets.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "brastack/socket/tcp.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_peer_mss_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;

constexpr std::size_t ANSWER_BYTES = 128 << 10;
constexpr int ORDINARY_FETCHES = 4;
// The devices' addresses on the TUN device.
const char* const SMALL_MSS_DEVICE = "10.77.0.2";
const char* const ORDINARY_DEVICE = "10.77.0.3";
constexpr auto SMALL_MSS_ADDRESS = platform::net::IpAddr::v4(10, 77, 0, 2);
constexpr auto ORDINARY_ADDRESS = platform::net::IpAddr::v4(10, 77, 0, 3);

// What the stack sent a device: its data segments and the largest payload among them.
struct Received {
  std::size_t segments = 0;
  std::size_t largest = 0;
};

struct PathCounts {
  Received small_mss;
  Received ordinary;
  std::size_t ordinary_syns = 0;  // SYNs the ordinary device sent, first ones and retries
};

// Device packets into the stack; the small-MSS device's SYNs announce MSS 1.
Task<void> pump_in(rt::AsyncFd* tun, netstack_brastack::stack::StackSink* sink, PathCounts* counts) {
  ImpairedLink clean(Impairment{});
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto deliver = co_await next_from_tun(tun, &clean, buffer);
    if (!deliver) co_return;
    for (auto& packet : *deliver) {
      if (auto segment = parse_tcp(packet); segment && segment->repr.control == tcp::Control::Syn) {
        if (segment->source.ip == SMALL_MSS_ADDRESS) {
          segment->repr.max_seg_size = 1;
          packet = tcp_packet(segment->source, segment->destination, segment->repr);
        } else if (segment->source.ip == ORDINARY_ADDRESS) {
          ++counts->ordinary_syns;
        }
      }
      if (!co_await sink->send(std::move(packet))) co_return;
    }
  }
}

// The stack's packets out to the devices, counted.
Task<void> pump_out(netstack_brastack::stack::StackStream* stream, rt::AsyncFd* tun, PathCounts* counts) {
  for (;;) {
    auto next = co_await stream->next();
    if (!next) co_return;
    if (const auto segment = parse_tcp(*next); segment && !segment->payload.empty()) {
      Received& to = segment->destination.ip == SMALL_MSS_ADDRESS ? counts->small_mss : counts->ordinary;
      ++to.segments;
      to.largest = std::max(to.largest, segment->payload.size());
    }
    std::vector<ImpairedLink::Packet> deliver;
    deliver.push_back(std::move(*next));
    co_await write_to_tun(tun, deliver);
  }
}

Task<void> answer(TcpStream stream) {
  const std::vector<std::uint8_t> bytes(ANSWER_BYTES, 'a');
  auto writing = stream.write_all(bytes);
  if (!co_await std::move(writing)) co_return;
  auto closing = stream.shutdown();
  co_await std::move(closing);
}

Task<void> serve(netstack_brastack::tcp::TcpListener* listener) {
  while (auto stream = co_await listener->accept()) rt::spawn(answer(std::move(*stream))).detach();
}

// One fetch from `source`: connects to the stack and reads to the end; the bytes read, and
// after each read `progress` holds the count so far.
std::size_t fetch(const char* source, std::string& error, std::atomic<std::size_t>* progress = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval bound{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in stack{};
  stack.sin_family = AF_INET;
  stack.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.168.100.10", &stack.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&stack), sizeof stack) != 0) {
    error += std::string(source) + ": " + std::strerror(errno) + " ";
    ::close(fd);
    return 0;
  }
  std::vector<std::uint8_t> chunk(65536);
  std::size_t read = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    read += static_cast<std::size_t>(n);
    if (progress) *progress = read;
  }
  ::close(fd);
  return read;
}

struct Fetches {
  std::string error;
  std::size_t small_mss = 0;
  std::vector<std::size_t> ordinary;
  // How long each took, to print.
  double small_mss_seconds = 0;
  double ordinary_seconds = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The small-MSS device's fetch, and the ordinary device's fetches one after another, the
// first once a quarter of the other has arrived.
Fetches run_devices() {
  Fetches result;
  std::atomic<std::size_t> progress{0};
  std::string small_error;
  std::thread small([&] {
    const auto start = std::chrono::steady_clock::now();
    result.small_mss = fetch(SMALL_MSS_DEVICE, small_error, &progress);
    result.small_mss_seconds = seconds_since(start);
  });
  for (int waited = 0; progress < ANSWER_BYTES / 4 && waited < 12000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ORDINARY_FETCHES; ++i) result.ordinary.push_back(fetch(ORDINARY_DEVICE, result.error));
  result.ordinary_seconds = seconds_since(start);
  small.join();
  result.error += small_error;
  return result;
}

Task<void> small_mss_beside_ordinary() {
  auto tun = client_tun("tun0");
  CO_ASSERT_TRUE(tun);
  CO_ASSERT_TRUE(test_support::run_command(std::string("ip addr add ") + ORDINARY_DEVICE + "/24 dev tun0"));
  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  PathCounts counts;
  auto to_stack = rt::spawn(pump_in(&*tun, &built.stack.sink(), &counts));
  auto to_tun = rt::spawn(pump_out(&built.stack.stream(), &*tun, &counts));
  auto server = rt::spawn(serve(&*built.listener));

  auto job = rt::spawn_blocking([] { return run_devices(); });
  auto devices = co_await rt::timeout(std::chrono::seconds(240), std::move(job));
  CO_ASSERT_TRUE(devices && *devices);
  const Fetches& fetched = **devices;
  std::printf("MSS 1: %zu bytes in %zu segments of at most %zu bytes, %.2f s; ", fetched.small_mss,
              counts.small_mss.segments, counts.small_mss.largest, fetched.small_mss_seconds);
  std::printf("the other device: %zu segments of at most %zu bytes, %.2f s\n", counts.ordinary.segments,
              counts.ordinary.largest, fetched.ordinary_seconds);
  EXPECT_EQ(fetched.error, "");
  EXPECT_EQ(fetched.small_mss, ANSWER_BYTES);
  EXPECT_EQ(counts.small_mss.largest, brastack::socket::tcp::MIN_PEER_MSS);
  // Every byte once in segments of the floor, and a few sent again at most.
  EXPECT_LE(counts.small_mss.segments, ANSWER_BYTES / brastack::socket::tcp::MIN_PEER_MSS + 64);
  EXPECT_EQ(fetched.ordinary, std::vector<std::size_t>(ORDINARY_FETCHES, ANSWER_BYTES));
  EXPECT_EQ(counts.ordinary.largest, 1460u);
  EXPECT_EQ(counts.ordinary_syns, static_cast<std::size_t>(ORDINARY_FETCHES));
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelPeerMss, ADeviceAnnouncingMss1GetsSegmentsOfTheFloorBesideAnOrdinaryDevice) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(small_mss_beside_ordinary());
}

}  // namespace kernel_peer_mss_test
}  // namespace netstack_test
