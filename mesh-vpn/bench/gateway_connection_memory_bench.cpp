// What TCP connections through a Home forwarder leave behind in the host process: a device (the
// kernel in a namespace of its own, through a TUN) fetches 16 KiB from a server in the home
// network (a namespace behind a veth) one connection after another, as a browser fetches a
// page's parts. The process's resident size and heap in use (glibc's arenas and mapped
// blocks) are read after 100 and after 10,000 connections, each time once every connection
// has left TIME-WAIT, and again once the allocator has given back the free memory it keeps;
// the heap's growth per connection and the ratios of the resident sizes show whether anything
// stays behind per connection.

#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "process_memory.hpp"
#include "../../tcpip-netstack/bench/bench_net.hpp"
#include "../tests/home_forwarder/device_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/tun_device.hpp"

namespace gateway_connection_memory_bench {

namespace rt = platform::runtime;
namespace forwarder = mesh_vpn::userspace_gateway::home_forwarder;
using netstack_bench::must;
using netstack_bench::NamespaceThread;

constexpr std::uint64_t FETCH_BYTES = 16 << 10;
// Longer than the stack's TIME-WAIT (the stack closes first when the home ends a fetch).
constexpr auto SETTLE = std::chrono::seconds(12);

using mesh_vpn_bench::MemoryFigures;
using mesh_vpn_bench::memory_now;

// The lease is renewed as the device's renewals would, while the fetches go on.
rt::Task<void> keep_renewing(mesh_vpn::home_authorization::HomeAuthorizationHandle authorization,
                             rt::CancellationToken stop) {
  while (!stop.is_cancelled()) {
    auto pausing = rt::sleep(mesh_vpn::home_authorization::AUTHORIZATION_LIFETIME / 3);
    auto stopped = stop.cancelled();
    auto waited = co_await rt::select(std::move(stopped), std::move(pausing));
    if (waited.index() == 0) co_return;
    (void)authorization.refresh();
  }
}

// The registry with one lease, on a runtime of its own, between the device's TUN and the home.
class ForwarderHost {
 public:
  explicit ForwarderHost(int tun_fd) {
    thread_ = std::thread([this, tun_fd] {
      auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
      runtime.block_on(serve(tun_fd));
    });
    std::unique_lock guard(lock_);
    ready_changed_.wait(guard, [&] { return ready_; });
  }
  ~ForwarderHost() {
    stop_.cancel();
    thread_.join();
  }

 private:
  rt::Task<void> serve(int tun_fd) {
    forwarder::testing::RegistryRig rig;
    const forwarder::ForwarderLease lease =
        rig.lease(forwarder::testing::strict_dns({platform::net::IpAddr::v4(10, 11, 0, 2), 53}));
    auto prepared = co_await rig.registry->prepare(lease);
    if (!prepared) std::abort();
    forwarder::testing::DevicePumps pumps;
    if (!pumps.start(tun_fd, *rig.registry, forwarder::testing::RegistryRig::authorization(lease)))
      std::abort();
    auto renewing = rt::spawn(keep_renewing(forwarder::testing::RegistryRig::authorization(lease), stop_));
    {
      std::lock_guard guard(lock_);
      ready_ = true;
    }
    ready_changed_.notify_all();
    auto stopped = stop_.cancelled();
    co_await std::move(stopped);
    co_await std::move(renewing);
    co_await pumps.stop();
    (void)co_await rig.registry->shutdown();
  }

  rt::CancellationToken stop_;
  std::mutex lock_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
  std::thread thread_;
};

struct World {
  World() {
    if (!test_support::enter_private_network_namespace()) {
      std::fprintf(stderr, "the benchmark needs network namespaces (run as root)\n");
      std::abort();
    }
    home = std::make_unique<NamespaceThread>();
    device = std::make_unique<NamespaceThread>();
    must("ip link set lo up");
    must("ip link add gmH type veth peer name gmL && ip link set gmL netns " + std::to_string(home->tid()));
    must("ip addr add 10.11.0.1/24 dev gmH && ip link set gmH up mtu 1500");
    home->run([] {
      must(
          "ip addr add 10.11.0.2/24 dev gmL && ip link set gmL up mtu 1500 && ip route add default via "
          "10.11.0.1");
    });
    server = std::make_unique<netstack_bench::KernelServer>(*home);
    int tun = -1;
    device->run([&] {
      auto opened = test_support::open_tun("gmDV");
      if (!opened) std::abort();
      tun = *opened;
      must(
          "ip link set lo up && ip addr add 10.77.0.2/24 dev gmDV && ip link set gmDV up mtu 1500 && "
          "ip route add 10.11.0.0/24 dev gmDV");
    });
    host = std::make_unique<ForwarderHost>(tun);
  }

  std::unique_ptr<NamespaceThread> home;
  std::unique_ptr<NamespaceThread> device;
  std::unique_ptr<netstack_bench::KernelServer> server;
  std::unique_ptr<ForwarderHost> host;
};

// Fetches until `total` have been made in all; how many failed.
std::size_t fetch_until(World& w, std::size_t& made, std::size_t total) {
  const netstack_bench::Target target = netstack_bench::target("10.11.0.2");
  std::size_t failed = 0;
  w.device->run([&] {
    for (; made < total; ++made) failed += netstack_bench::download(target, FETCH_BYTES).ok ? 0 : 1;
  });
  return failed;
}

World& world() {
  static World instance;
  return instance;
}

void connections_leave_nothing(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::size_t made = 0;
    std::size_t failed = fetch_until(w, made, 100);
    std::this_thread::sleep_for(SETTLE);
    const MemoryFigures at_100 = memory_now();
    // What the allocator keeps of freed memory (up to the policy's trim threshold per heap)
    // is not the connections': given back, the resident size left is theirs and the process's.
    ::malloc_trim(0);
    const MemoryFigures trimmed_100 = memory_now();
    failed += fetch_until(w, made, 10'000);
    std::this_thread::sleep_for(SETTLE);
    const MemoryFigures at_10000 = memory_now();
    ::malloc_trim(0);
    const MemoryFigures trimmed_10000 = memory_now();
    if (failed != 0) state.SkipWithError("a fetch failed");
    state.counters["resident_MB_100"] = at_100.resident / 1e6;
    state.counters["resident_MB_10000"] = at_10000.resident / 1e6;
    state.counters["x_resident"] = at_10000.resident / at_100.resident;
    state.counters["trimmed_MB_100"] = trimmed_100.resident / 1e6;
    state.counters["trimmed_MB_10000"] = trimmed_10000.resident / 1e6;
    state.counters["x_trimmed"] = trimmed_10000.resident / trimmed_100.resident;
    state.counters["heap_MB_100"] = at_100.heap / 1e6;
    state.counters["heap_MB_10000"] = at_10000.heap / 1e6;
    state.counters["heap_B_per_conn"] = (at_10000.heap - at_100.heap) / 9'900;
  }
}

BENCHMARK(connections_leave_nothing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace gateway_connection_memory_bench
