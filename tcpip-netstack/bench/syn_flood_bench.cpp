// SYN floods from spoofed sources past what the stack can answer, through its device path as
// the gateway drives it: the stack on a thread of its own behind a TUN device, its pumps
// handing what they read to the stack's sink and writing what its outbound stream yields (the
// benchmark's stack harness). A generator thread sends the SYNs through the kernel at a set
// rate; the TUN device's queue drops what finds it full. Each offered rate gives the rate the
// stack took SYNs in and answered them, the peak answered rate of the rates run so far (run
// in ascending order, the lower ones below saturation), their ratio, and the stack thread's
// CPU time per SYN it took. Beside it, the same floods against a stack whose every socket a
// kernel client's open connection holds, which answers none of them: what each SYN it
// cannot answer costs it.
//
// NETSTACK_BENCH_CPUS=a,b pins the stack's thread to CPU a and the generator to CPU b.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/packets.hpp"
#include "../tests/support/tun.hpp"
#include "bench_net.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/log.hpp"
#include "stack_harness.hpp"
#include "test_support/net_namespace.hpp"

namespace netstack_bench {
namespace syn_flood_bench {

using netstack_brastack::stack::StackBuilder;
using namespace std::chrono_literals;

// A small stack, so that nearly every SYN is answered with a cookie.
constexpr std::size_t SOCKETS = 16;
// Distinct spoofed sources, each SYN from one of them in turn.
constexpr std::size_t SOURCES = 1 << 16;
// SYNs handed to the kernel in one call.
constexpr std::size_t BATCH = 32;
// Until the flood's half-open connections pass their SYN|ACK's first re-send, from when on
// the stack answers with cookies.
constexpr auto WARM_UP = 1500ms;
constexpr auto MEASURED = 3s;
const char* const DEVICE = "nsflood";
const netstack_test::SocketAddress STACK{platform::net::IpAddr::v4(10, 61, 0, 10), 80};

// The `which`th processor NETSTACK_BENCH_CPUS lists, for the calling thread, if it lists one.
void pin_this_thread(std::size_t which) {
  const auto cpus = cpus_from_environment();
  if (which < cpus.size()) pin_to_cpus({cpus[which]});
}

const std::vector<std::vector<std::uint8_t>>& spoofed_syns() {
  static const std::vector<std::vector<std::uint8_t>> syns = [] {
    std::vector<std::vector<std::uint8_t>> made;
    made.reserve(SOURCES);
    for (std::uint32_t i = 0; i < SOURCES; ++i) {
      const netstack_test::SocketAddress source{
          platform::net::IpAddr::v4(10, 98, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)),
          static_cast<std::uint16_t>(1024 + i % 60000)};
      made.push_back(netstack_test::syn(source, STACK, 7 * i));
    }
    return made;
  }();
  return syns;
}

// Sends `per_second` SYNs a second through a raw socket, in batches, until `stop`; the count
// the kernel took in `sent`.
void generate(std::uint64_t per_second, const std::atomic<bool>* stop, std::atomic<std::uint64_t>* sent) {
  pin_this_thread(1);
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) std::abort();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.61.0.10", &to.sin_addr);
  const auto& syns = spoofed_syns();
  std::vector<iovec> vectors(BATCH);
  std::vector<mmsghdr> messages(BATCH);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t next = 0;
  while (!stop->load(std::memory_order_relaxed)) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(per_second));
    if (next >= due) {
      std::this_thread::sleep_for(20us);
      continue;
    }
    const auto count = static_cast<unsigned>(std::min<std::uint64_t>(due - next, BATCH));
    for (unsigned i = 0; i < count; ++i) {
      auto& syn = syns[(next + i) % syns.size()];
      vectors[i] = {const_cast<std::uint8_t*>(syn.data()), syn.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &to;
      messages[i].msg_hdr.msg_namelen = sizeof to;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // What the kernel refuses (its queues full) counts as offered all the same.
    (void)::sendmmsg(raw, messages.data(), count, 0);
    next += count;
    sent->store(next, std::memory_order_relaxed);
  }
  ::close(raw);
}

// The TUN device's counters: what the stack wrote (received by the kernel) and what the
// kernel queued for the stack to read (the rest of the offered it dropped for want of room).
struct DeviceCounts {
  std::uint64_t from_stack = 0;
  std::uint64_t to_stack = 0;
};

DeviceCounts device_counts() {
  // This thread's namespace's table (a threaded process's /proc/net is its first thread's).
  std::ifstream table("/proc/thread-self/net/dev");
  std::string line;
  const std::string name = std::string(DEVICE) + ":";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first != name) continue;
    std::uint64_t values[12] = {};
    for (auto& value : values) fields >> value;
    // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes
    // packets.
    return {values[1], values[9]};
  }
  return {};
}

struct Figures {
  double offered = 0;   // a second
  double taken = 0;     // a second, that the kernel queued for the stack
  double answered = 0;  // a second
  double cpu_ns_per_taken = 0;
};

Figures flood(std::uint64_t per_second, bool sockets_held) {
  auto tun = netstack_test::open_tun(DEVICE);
  if (!tun) std::abort();
  must(std::string("ip link set ") + DEVICE + " up mtu 1500 && ip addr add 10.60.0.1/24 dev " + DEVICE +
       " && ip route add 10.61.0.0/24 dev " + DEVICE);
  LossyPath no_loss;
  // The gateway's queues and buffers.
  StackHarness stack(*tun,
                     std::move(StackBuilder()
                                   .device_mtu(1500)
                                   .stack_queue_capacity(512)
                                   .tcp_queue_capacity(512)
                                   .tcp_socket_limit(SOCKETS)
                                   .stream_buffer_capacities(32768, 32768)
                                   .socket_buffer_capacities(393216, 819200)),
                     &no_loss);
  // Open connections that take every socket, so that no SYN can be answered.
  std::vector<int> held;
  for (std::size_t i = 0; sockets_held && i < SOCKETS; ++i) {
    const int fd = open_idle(target("10.61.0.10", 80));
    if (fd < 0) std::abort();
    held.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread generator(generate, per_second, &stop, &sent);

  std::this_thread::sleep_for(WARM_UP);
  const auto before = device_counts();
  const auto sent_before = sent.load();
  const auto cpu_before = stack.thread_cpu_ns();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(MEASURED);
  const auto after = device_counts();
  const auto sent_after = sent.load();
  const auto cpu_after = stack.thread_cpu_ns();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stop = true;
  generator.join();
  for (const int fd : held) ::close(fd);

  Figures figures;
  const auto taken = after.to_stack - before.to_stack;
  figures.offered = static_cast<double>(sent_after - sent_before) / seconds;
  figures.taken = static_cast<double>(taken) / seconds;
  figures.answered = static_cast<double>(after.from_stack - before.from_stack) / seconds;
  figures.cpu_ns_per_taken =
      static_cast<double>(cpu_after - cpu_before) / static_cast<double>(std::max<std::uint64_t>(taken, 1));
  return figures;
}

void enter_namespace() {
  static const bool ready = [] {
    // VANTOREL_LOG=netstack_brastack::tcp::packet_input=debug says when SYN|ACKs find the
    // outbound queue full.
    (void)platform::log::init_from_env();
    if (!test_support::enter_private_network_namespace()) {
      std::fprintf(stderr, "the benchmark needs network namespaces (run as root)\n");
      std::abort();
    }
    (void)spoofed_syns();
    return true;
  }();
  (void)ready;
}

// `sockets_held`: a kernel client's open connections hold every socket first.
void syn_flood(benchmark::State& state, bool sockets_held) {
  enter_namespace();
  static double peak = 0;
  // The stack's thread takes this one's processor.
  pin_this_thread(0);
  Figures figures;
  for (auto _ : state) figures = flood(static_cast<std::uint64_t>(state.range(0)), sockets_held);
  state.counters["offered_per_s"] = figures.offered;
  state.counters["taken_per_s"] = figures.taken;
  state.counters["answered_per_s"] = figures.answered;
  state.counters["stack_cpu_ns_per_taken"] = figures.cpu_ns_per_taken;
  if (sockets_held) return;
  peak = std::max(peak, figures.answered);
  state.counters["peak_per_s"] = peak;
  state.counters["answered_to_peak"] = figures.answered / peak;
}

// Offered rates in ascending order: below the stack's saturation, then past it.
BENCHMARK_CAPTURE(syn_flood, answered, false)
    ->Name("stack/syn_flood")
    ->ArgName("offered_per_s")
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Arg(400'000)
    ->Arg(800'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(syn_flood, unanswerable, true)
    ->Name("stack/syn_flood_unanswerable")
    ->ArgName("offered_per_s")
    ->Arg(100'000)
    ->Arg(800'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace syn_flood_bench
}  // namespace netstack_bench
