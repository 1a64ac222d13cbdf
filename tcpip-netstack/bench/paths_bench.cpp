// One run over three paths, all pinned to the same processors:
//   veth:  kernel client -> veth pair -> kernel server (another namespace)
//   relay: kernel client -> TUN -> user-space relay -> TUN -> kernel server: what moving
//          every packet through user space costs by itself, the fair baseline
//   stack: kernel client -> TUN -> the user-space stack, whose streams serve
// Workloads: bulk upload and download on 1 and 16 connections (MB/s, CPU-s per GB, Jain
// fairness), 1 B and 1 KiB ping-pong back to back and 1 B at 100 exchanges a second, the
// idle round trip (p50, p99; for the stack also its thread's CPU per exchange), connections
// per second (for the stack also its thread's CPU per connection), and for the stack memory
// and heap allocations per packet (all of them, and those beyond the one vector each packet
// travels in), and idle CPU with 100 connections. The relay and the stack's pumps drop
// packets in user space for the lossy bulk transfers (1 % and 5 % each way; MB/s and the
// share of the payload bytes sent that were sent again): the relay path is then the kernel's
// TCP against itself through the same lossy stage.
// Ratios compare with the relay run of the same workload in the same process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <thread>

#include "../tests/support/tun.hpp"
#include "bench_net.hpp"
#include "platform/log.hpp"
#include "stack_harness.hpp"
#include "test_support/net_namespace.hpp"

namespace netstack_bench {
namespace {

using netstack_brastack::stack::StackBuilder;

std::vector<int> bench_cpus() {
  std::vector<int> cpus = cpus_from_environment();
  if (cpus.empty()) {
    const long count = std::min<long>(4, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (int cpu = 0; cpu < count; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// The gateway's stack settings.
StackBuilder gateway_builder() {
  return std::move(StackBuilder()
                       .device_mtu(1500)
                       .stack_queue_capacity(512)
                       .udp_queue_capacity(512)
                       .tcp_queue_capacity(512)
                       .tcp_socket_limit(1024)
                       .stream_buffer_capacities(32768, 32768)
                       .socket_buffer_capacities(393216, 819200)
                       .buffer_growth(4 << 20, 4 << 20, 1024ull * 131072));
}

struct World {
  World() {
    // VANTOREL_LOG=netstack_brastack::tcp::delivery=info prints each connection's recovery
    // figures when it ends.
    (void)platform::log::init_from_env();
    // Written before the stack starts, so that the log's sink is made first and outlives this
    // world: the stack still writes as it stops, when the process exits.
    platform::log::write(platform::log::Level::Info, "netstack_bench", "paths benchmark starting", {});
    pin_to_cpus(bench_cpus());
    if (!test_support::enter_private_network_namespace()) {
      std::fprintf(stderr, "the benchmark needs network namespaces (run as root)\n");
      std::abort();
    }
    other = std::make_unique<NamespaceThread>();
    // veth between this namespace and the other.
    must("ip link add nbA type veth peer name nbB");
    must("ip link set nbB netns " + std::to_string(other->tid()));
    must("ip addr add 10.10.0.1/24 dev nbA && ip link set nbA up mtu 1500");
    other->run([] { must("ip addr add 10.10.0.2/24 dev nbB && ip link set nbB up mtu 1500"); });
    // Two TUN devices joined by a user-space relay.
    auto tun_a = netstack_test::open_tun("nrA");
    int tun_b = -1;
    other->run([&] {
      auto opened = netstack_test::open_tun("nrB");
      if (!opened) std::abort();
      tun_b = *opened;
      must(
          "ip addr add 10.30.0.2/24 dev nrB && ip link set nrB up mtu 1500 && ip route add 10.20.0.0/24 dev "
          "nrB");
    });
    if (!tun_a) std::abort();
    must(
        "ip addr add 10.20.0.1/24 dev nrA && ip link set nrA up mtu 1500 && ip route add 10.30.0.0/24 dev "
        "nrA");
    relay = std::make_unique<TunRelay>(*tun_a, tun_b, &relay_loss);
    server = std::make_unique<KernelServer>(*other);
    // The stack behind a third TUN device.
    auto tun_c = netstack_test::open_tun("nsC");
    if (!tun_c) std::abort();
    must(
        "ip addr add 10.40.0.1/24 dev nsC && ip link set nsC up mtu 1500 && ip route add 10.50.0.0/24 dev "
        "nsC");
    stack = std::make_unique<StackHarness>(*tun_c, gateway_builder(), &stack_loss);
  }

  Target target_of(const std::string& path) const {
    if (path == "veth") return target("10.10.0.2");
    if (path == "relay") return target("10.30.0.2");
    return target("10.50.0.10");
  }

  LossyPath& loss_of(const std::string& path) { return path == "relay" ? relay_loss : stack_loss; }

  LossyPath relay_loss;
  LossyPath stack_loss;
  std::unique_ptr<NamespaceThread> other;
  std::unique_ptr<TunRelay> relay;
  std::unique_ptr<KernelServer> server;
  std::unique_ptr<StackHarness> stack;
  std::map<std::string, double> relay_results;  // workload -> figure, for ratios
};

World& world() {
  static World instance;
  return instance;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::uint64_t scaled(std::uint64_t bytes) {
  const char* scale = std::getenv("NETSTACK_BENCH_SCALE");
  return scale ? static_cast<std::uint64_t>(static_cast<double>(bytes) * std::atof(scale)) : bytes;
}

void report_ratio(benchmark::State& state, const std::string& path, const std::string& workload,
                  double value) {
  World& w = world();
  if (path == "relay") w.relay_results[workload] = value;
  if (path != "relay" && w.relay_results.count(workload) && w.relay_results[workload] > 0) {
    state.counters["x_relay"] = value / w.relay_results[workload];
  }
}

void bulk(benchmark::State& state, const std::string& path, bool up, int connections) {
  World& w = world();
  const Target target = w.target_of(path);
  const std::uint64_t total = scaled(connections == 1 ? (256ull << 20) : (512ull << 20));
  const std::uint64_t each = total / static_cast<std::uint64_t>(connections);
  for (auto _ : state) {
    std::vector<Transfer> results(static_cast<std::size_t>(connections));
    const double cpu_before = process_cpu_seconds();
    const std::uint64_t allocations_before = w.stack->allocations();
    const std::uint64_t packets_before = w.stack->packets();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
      clients.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] = up ? upload(target, each) : download(target, each);
      });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    state.SetIterationTime(seconds);
    const TransferSummary summary = netstack_bench::summarize(results);
    if (!summary.ok) state.SkipWithError("a transfer failed");
    const double megabytes_per_second = static_cast<double>(total) / seconds / 1e6;
    state.counters["MB_per_s"] = megabytes_per_second;
    state.counters["CPU_s_per_GB"] = cpu / (static_cast<double>(total) / 1e9);
    if (connections > 1) state.counters["jain"] = summary.jain;
    if (path == "stack") {
      // Every packet travels in one owned vector: the pump's inbound copy of what it read
      // from the TUN, the device's buffer for what the stack sends. Beyond those, what the
      // stack thread allocates per packet.
      const double packets = static_cast<double>(w.stack->packets() - packets_before);
      const double allocations = static_cast<double>(w.stack->allocations() - allocations_before);
      state.counters["allocs_per_packet"] = packets > 0 ? allocations / packets : 0;
      state.counters["other_allocs_per_packet"] = packets > 0 ? (allocations - packets) / packets : 0;
    }
    report_ratio(state, path, std::string(up ? "up" : "down") + std::to_string(connections),
                 megabytes_per_second);
  }
}

// One connection through the path's loss stage, dropping `percent` of the packets each way.
void lossy_bulk(benchmark::State& state, const std::string& path, bool up, double percent) {
  World& w = world();
  const Target target = w.target_of(path);
  LossyPath& loss = w.loss_of(path);
  const std::uint64_t total = scaled(percent < 2 ? (64ull << 20) : (32ull << 20));
  const auto data_direction = up ? LossyPath::TO_SERVER : LossyPath::TO_CLIENT;
  for (auto _ : state) {
    const std::uint64_t payload_before = loss.payload_bytes(data_direction);
    const std::uint64_t dropped_before =
        loss.dropped(LossyPath::TO_SERVER) + loss.dropped(LossyPath::TO_CLIENT);
    loss.set_loss_percent(percent);
    const Transfer result = up ? upload(target, total) : download(target, total);
    loss.set_loss_percent(0);
    state.SetIterationTime(result.seconds);
    if (!result.ok) state.SkipWithError("a transfer failed");
    const double megabytes_per_second = static_cast<double>(total) / result.seconds / 1e6;
    const double payload = static_cast<double>(loss.payload_bytes(data_direction) - payload_before);
    state.counters["MB_per_s"] = megabytes_per_second;
    // The 9-byte request header travels with an upload's data.
    state.counters["resent_share"] =
        payload > 0 ? std::max(0.0, 1 - static_cast<double>(total) / payload) : 0;
    state.counters["dropped"] = static_cast<double>(loss.dropped(LossyPath::TO_SERVER) +
                                                    loss.dropped(LossyPath::TO_CLIENT) - dropped_before);
    char workload[32];
    std::snprintf(workload, sizeof workload, "loss%g_%s", percent, up ? "up" : "down");
    report_ratio(state, path, workload, megabytes_per_second);
  }
}

// Exchanges of `size` bytes on one connection: back to back, or one every IDLE_SPACING (the
// idle round trip, the connection quiet in between). For the stack also its thread's CPU time
// per exchange.
constexpr auto IDLE_SPACING = std::chrono::milliseconds(10);

void ping(benchmark::State& state, const std::string& path, std::size_t size, bool idle) {
  World& w = world();
  const Target target = w.target_of(path);
  const std::size_t count = idle ? 500 : 5000;
  for (auto _ : state) {
    const std::uint64_t stack_cpu_before = w.stack->thread_cpu_ns();
    auto times = ping_pong(target, size, count, idle ? IDLE_SPACING : std::chrono::microseconds{});
    const std::uint64_t stack_cpu = w.stack->thread_cpu_ns() - stack_cpu_before;
    if (times.size() < count) {
      state.SkipWithError("the exchange failed");
      continue;
    }
    std::sort(times.begin(), times.end());
    const double p50 = times[times.size() / 2];
    const double p99 = times[times.size() * 99 / 100];
    state.SetIterationTime(std::accumulate(times.begin(), times.end(), 0.0) / 1e6);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    if (path == "stack") {
      state.counters["stack_cpu_us_per_exchange"] =
          static_cast<double>(stack_cpu) / 1e3 / static_cast<double>(count);
    }
    report_ratio(state, path, std::string(idle ? "idle_ping" : "ping") + std::to_string(size), p50);
  }
}

void connect_rate(benchmark::State& state, const std::string& path) {
  World& w = world();
  const Target target = w.target_of(path);
  constexpr std::size_t CONNECTIONS = 2000;
  for (auto _ : state) {
    const std::uint64_t stack_cpu_before = w.stack->thread_cpu_ns();
    const auto start = std::chrono::steady_clock::now();
    const double rate = connection_rate(target, CONNECTIONS);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["conn_per_s"] = rate;
    // The stack thread's CPU time per connection, its writes into the TUN device included.
    if (path == "stack") {
      state.counters["stack_cpu_us_per_conn"] =
          static_cast<double>(w.stack->thread_cpu_ns() - stack_cpu_before) / 1e3 / CONNECTIONS;
    }
    report_ratio(state, path, "connect", rate);
  }
}

long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// 100 idle connections on the stack: the memory each holds and the CPU the stack spends.
void idle_connections(benchmark::State& state) {
  World& w = world();
  const Target target = w.target_of("stack");
  for (auto _ : state) {
    const long resident_before = resident_bytes();
    std::vector<int> connections;
    for (int i = 0; i < 100; ++i) connections.push_back(open_idle(target));
    while (w.stack->open_streams() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // delayed ACKs and the like settle
    const long resident_after = resident_bytes();
    const std::uint64_t cpu_before = w.stack->thread_cpu_ns();
    const auto start = std::chrono::steady_clock::now();
    const char* idle_seconds = std::getenv("NETSTACK_BENCH_IDLE_SECONDS");
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds ? std::atoi(idle_seconds) : 5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(w.stack->thread_cpu_ns() - cpu_before) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["bytes_per_connection"] = static_cast<double>(resident_after - resident_before) / 100;
    state.counters["budget_bytes"] = 1411160;
    state.counters["idle_cpu_percent"] = 100 * cpu / seconds;
    for (int fd : connections) ::close(fd);
  }
}

void register_all() {
  const char* paths[] = {"veth", "relay", "stack"};
  const auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (bool up : {true, false}) {
    for (int connections : {1, 16}) {
      for (const char* path : paths) {
        const std::string name =
            std::string(path) + "/bulk_" + (up ? "up" : "down") + "/" + std::to_string(connections);
        add(name, [path = std::string(path), up, connections](benchmark::State& state) {
          bulk(state, path, up, connections);
        });
      }
    }
  }
  for (double percent : {1.0, 5.0}) {
    for (bool up : {true, false}) {
      for (const char* path : {"relay", "stack"}) {
        char name[64];
        std::snprintf(name, sizeof name, "%s/lossy_bulk_%s/%gpct", path, up ? "up" : "down", percent);
        add(name, [path = std::string(path), up, percent](benchmark::State& state) {
          lossy_bulk(state, path, up, percent);
        });
      }
    }
  }
  for (std::size_t size : {std::size_t{1}, std::size_t{1024}}) {
    for (const char* path : paths) {
      add(std::string(path) + "/ping_pong/" + std::to_string(size),
          [path = std::string(path), size](benchmark::State& state) { ping(state, path, size, false); });
    }
  }
  for (const char* path : paths) {
    add(std::string(path) + "/ping_pong_idle/1",
        [path = std::string(path)](benchmark::State& state) { ping(state, path, 1, true); });
  }
  for (const char* path : paths) {
    add(std::string(path) + "/connections",
        [path = std::string(path)](benchmark::State& state) { connect_rate(state, path); });
  }
  add("stack/idle_100_connections", idle_connections);
}

const int REGISTERED = (register_all(), 0);

}  // namespace
}  // namespace netstack_bench
