// One TCP flow, and 64 at once, from a device to a home server and back, over three paths
// in one run (all in namespaces of the benchmark's own):
//   forward: device namespace -> veth -> the host's kernel forwarding -> veth -> home
//   relay:   device -> TUN -> user-space relay -> TUN -> home: what moving every packet
//            through user space costs by itself, the stack benchmark's baseline
//   gateway: device -> TUN -> the gateway device (its stack, the TCP egress, a host
//            socket) -> veth -> home
// Workloads: bulk upload and download (MB/s, Jain fairness over 64 flows). Ratios compare
// with the relay and the forwarding runs of the same workload in the same process. Apart:
// the gateway's memory per idle open flow (heap in use and resident size, per flow, and the
// heap's share of a flow's 1,411,160-byte reservation) at 100 and 1,000 flows, measured
// first.

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "../../tcpip-netstack/bench/bench_net.hpp"
#include "../tests/admission/admission_fixtures.hpp"
#include "../tests/gateway_tcp/device_pumps.hpp"
#include "../tests/gateway_tcp/lease_renewal.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/tun_device.hpp"
#include "userspace_gateway/device.hpp"
#include "userspace_gateway/tcp_capacity.hpp"

namespace gateway_paths_bench {

namespace rt = platform::runtime;
namespace gateway = mesh_vpn::userspace_gateway;
using netstack_bench::must;
using netstack_bench::NamespaceThread;
using netstack_bench::Target;
using netstack_bench::Transfer;
using netstack_bench::TransferSummary;
using platform::net::IpAddr;

// No Home session takes part: its egress never yields.
class NoHomeForwarders final : public gateway::HomeForwarderPaths {
 public:
  rt::Task<mesh_vpn::VpnResult<void>> send(mesh_vpn::home_authorization::HomeAuthorizationHandle,
                                           std::vector<std::uint8_t>) override {
    co_return std::unexpected(mesh_vpn::VpnError::state("Home forwarder is not current"));
  }
  rt::Task<mesh_vpn::VpnResult<Egress>> receive() override {
    const rt::Notify never;
    auto waiting = never.notified();
    co_await std::move(waiting);
    co_return std::unexpected(mesh_vpn::VpnError::state("Home forwarder state is unavailable"));
  }
};

// The benchmark's namespaces have no IPv6 route out.
bool no_ipv6_egress() { return false; }

// The gateway on a runtime of its own in the benchmark's namespace, between the device's
// TUN and the home's veth.
class GatewayHost {
 public:
  explicit GatewayHost(int tun_fd) {
    thread_ = std::thread([this, tun_fd] {
      auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
      runtime.block_on(serve(tun_fd));
    });
    std::unique_lock guard(lock_);
    ready_changed_.wait(guard, [&] { return ready_; });
  }
  ~GatewayHost() {
    stop_.cancel();
    thread_.join();
  }

 private:
  rt::Task<void> serve(int tun_fd) {
    auto admission = mesh_vpn::admission::GatewayAdmission::assemble(
        mesh_vpn::admission::fixtures::gateway_config(), false, nullptr,
        mesh_vpn::admission::password_access::HomePasswordAccess::disabled(), rt::clock());
    auto lease = mesh_vpn::admission::fixtures::classic_lease(mesh_vpn::admission::fixtures::identity(1), 2, 0,
                                                              admission->now_milliseconds());
    co_await mesh_vpn::admission::fixtures::admit(*admission, lease);
    auto renewal = rt::spawn(mesh_vpn::userspace_gateway::gateway_leases::keep_lease(admission, lease, stop_));
    auto capacity = gateway::tcp_connection_capacity();
    if (!capacity) std::abort();
    gateway::GatewayDeviceOptions options{
        .mtu = 1500,
        .capacity = *capacity,
        .dns_servers = std::make_shared<const std::vector<IpAddr>>(1, IpAddr::v4(10, 10, 0, 2)),
        .admission = admission,
        .home_forwarders = std::make_shared<NoHomeForwarders>(),
        .cancellation = stop_,
        .ipv6_probe = no_ipv6_egress,
        .local_lookup = gateway::mdns::system_host_lookup,
    };
    auto device = gateway::UserSpaceGatewayDevice::start(std::move(options));
    auto tun = rt::AsyncFd::adopt(tun_fd);
    if (!device || !tun) std::abort();
    auto inbound = rt::spawn(mesh_vpn::userspace_gateway::device_tests::pump_into_device(&*tun, device->get()));
    auto outbound = rt::spawn(mesh_vpn::userspace_gateway::device_tests::pump_out_of_device(device->get(), &*tun));
    {
      std::lock_guard guard(lock_);
      ready_ = true;
    }
    ready_changed_.notify_all();
    auto stopped = stop_.cancelled();
    co_await std::move(stopped);
    inbound.abort();
    outbound.abort();
    renewal.abort();
  }

  rt::CancellationToken stop_;
  std::mutex lock_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
  std::thread thread_;
};

// The home's end of idle flows: accepts on every address of the home at IDLE_PORT and
// holds each connection without reading, until released.
constexpr std::uint16_t IDLE_PORT = 5002;

class IdleHolder {
 public:
  explicit IdleHolder(NamespaceThread& where) {
    where.run([this] {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const Target any = netstack_bench::target("0.0.0.0", IDLE_PORT);
      if (::bind(listener_, reinterpret_cast<const sockaddr*>(&any.address), sizeof any.address) != 0 ||
          ::listen(listener_, 4096) != 0) {
        std::perror("idle flow server");
        std::abort();
      }
    });
    acceptor_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::lock_guard guard(lock_);
        held_.push_back(connection);
        accepted_.fetch_add(1);
      }
    });
  }
  ~IdleHolder() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    release();
    ::close(listener_);
  }
  std::size_t accepted() const { return accepted_.load(); }
  // Whether `count` connections were accepted in all, within a minute.
  bool wait_accepted(std::size_t count) const {
    for (int i = 0; i < 6000 && accepted_.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepted_.load() >= count;
  }
  void release() {
    std::lock_guard guard(lock_);
    for (const int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  int listener_ = -1;
  std::mutex lock_;
  std::vector<int> held_;
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
};

// Heap bytes in use (arenas and mapped blocks) and the resident size, of the whole process.
struct MemoryFigures {
  double heap = 0;
  double resident = 0;
};

MemoryFigures memory_now() {
  const struct mallinfo2 info = ::mallinfo2();
  std::size_t pages_total = 0, pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  return {static_cast<double>(info.uordblks + info.hblkhd),
          static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE))};
}

struct World {
  World() {
    if (!test_support::enter_private_network_namespace()) {
      std::fprintf(stderr, "the benchmark needs network namespaces (run as root)\n");
      std::abort();
    }
    home = std::make_unique<NamespaceThread>();
    device = std::make_unique<NamespaceThread>();
    const std::string home_ns = std::to_string(home->tid());
    const std::string device_ns = std::to_string(device->tid());
    // The home network: the host's veth, the server behind it.
    must("ip link add gbH type veth peer name gbL && ip link set gbL netns " + home_ns);
    must("ip addr add 10.10.0.1/24 dev gbH && ip link set gbH up mtu 1500");
    home->run([] {
      must("ip addr add 10.10.0.2/24 dev gbL && ip addr add 10.10.0.3/24 dev gbL && ip link set gbL up mtu 1500 && "
           "ip route add default via 10.10.0.1");
    });
    server = std::make_unique<netstack_bench::KernelServer>(*home);
    // forward: a veth from the device to the host, which routes on to the home.
    must("ip link add gbF type veth peer name gbD && ip link set gbD netns " + device_ns);
    must("ip addr add 10.60.0.1/24 dev gbF && ip link set gbF up mtu 1500 && sysctl -qw net.ipv4.ip_forward=1");
    device->run([] {
      must("ip link set lo up && ip addr add 10.60.0.2/24 dev gbD && ip link set gbD up mtu 1500 && "
           "ip route add 10.10.0.0/24 via 10.60.0.1");
    });
    // relay: two TUNs, one in the device, one in the home, joined in user space. The device's
    // TUNs queue 8,000 packets: with the default 500, 64 uploading flows overflow that tail-drop
    // queue (14 % of the packets) and its timeouts, not the path, decide the fairness figure.
    int relay_device = -1, relay_home = -1;
    device->run([&] {
      auto opened = test_support::open_tun("gbRD");
      if (!opened) std::abort();
      relay_device = *opened;
      must("ip addr add 10.20.0.1/24 dev gbRD && ip link set gbRD up mtu 1500 txqueuelen 8000 && ip route add 10.30.0.0/24 dev gbRD");
    });
    home->run([&] {
      auto opened = test_support::open_tun("gbRH");
      if (!opened) std::abort();
      relay_home = *opened;
      must("ip addr add 10.30.0.2/24 dev gbRH && ip link set gbRH up mtu 1500 && ip route add 10.20.0.0/24 dev gbRH");
    });
    relay = std::make_unique<netstack_bench::TunRelay>(relay_device, relay_home, &relay_loss);
    // gateway: the device's TUN feeds the gateway, which reaches the home's second address.
    int gateway_tun = -1;
    device->run([&] {
      auto opened = test_support::open_tun("gbGW");
      if (!opened) std::abort();
      gateway_tun = *opened;
      must("ip addr add 10.77.0.2/24 dev gbGW && ip link set gbGW up mtu 1500 txqueuelen 8000 && ip route add 10.10.0.3/32 dev gbGW");
    });
    gateway_host = std::make_unique<GatewayHost>(gateway_tun);
    idle = std::make_unique<IdleHolder>(*home);
  }

  Target target_of(const std::string& path) const {
    if (path == "relay") return netstack_bench::target("10.30.0.2");
    if (path == "gateway") return netstack_bench::target("10.10.0.3");
    return netstack_bench::target("10.10.0.2");
  }

  netstack_bench::LossyPath relay_loss;
  std::unique_ptr<NamespaceThread> home;
  std::unique_ptr<NamespaceThread> device;
  std::unique_ptr<netstack_bench::KernelServer> server;
  std::unique_ptr<netstack_bench::TunRelay> relay;
  std::unique_ptr<GatewayHost> gateway_host;
  std::unique_ptr<IdleHolder> idle;
  std::map<std::string, std::map<std::string, double>> results;  // workload -> path -> MB/s
};

World& world() {
  static World instance;
  return instance;
}

std::uint64_t scaled(std::uint64_t bytes) {
  const char* scale = std::getenv("GATEWAY_BENCH_SCALE");
  return scale ? static_cast<std::uint64_t>(static_cast<double>(bytes) * std::atof(scale)) : bytes;
}

void bulk(benchmark::State& state, const std::string& path, bool up, int connections) {
  World& w = world();
  const Target target = w.target_of(path);
  const std::uint64_t total = scaled(connections == 1 ? (256ull << 20) : (512ull << 20));
  const std::uint64_t each = total / static_cast<std::uint64_t>(connections);
  for (auto _ : state) {
    std::vector<Transfer> results(static_cast<std::size_t>(connections));
    double seconds = 0;
    // The clients run in the device's namespace.
    w.device->run([&] {
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> clients;
      for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = up ? netstack_bench::upload(target, each) : netstack_bench::download(target, each); });
      }
      for (auto& client : clients) client.join();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(seconds);
    const TransferSummary summary = netstack_bench::summarize(results);
    if (!summary.ok) state.SkipWithError("a transfer failed");
    const double megabytes_per_second = static_cast<double>(total) / seconds / 1e6;
    state.counters["MB_per_s"] = megabytes_per_second;
    if (connections > 1) state.counters["jain"] = summary.jain;
    auto& by_path = w.results[std::string(up ? "up" : "down") + std::to_string(connections)];
    by_path[path] = megabytes_per_second;
    if (path == "gateway") {
      if (by_path.count("relay")) state.counters["x_relay"] = megabytes_per_second / by_path["relay"];
      if (by_path.count("forward")) state.counters["x_forward"] = megabytes_per_second / by_path["forward"];
    }
  }
}

// Opens connections from the device through the gateway to the idle holder, 100 then 1,000
// in all, and reads the process's memory once every flow reached the home, against before.
// It runs before the bulk transfers, whose connections would still be letting go of memory.
void idle_flows(benchmark::State& state) {
  World& w = world();
  const Target target = netstack_bench::target("10.10.0.3", IDLE_PORT);
  const auto reservation = mesh_vpn::userspace_gateway::tcp_flow_reservation_bytes();
  for (auto _ : state) {
    const std::size_t accepted_before = w.idle->accepted();
    const MemoryFigures before = memory_now();
    std::vector<int> clients;
    bool all = true;
    for (const std::size_t flows : {std::size_t{100}, std::size_t{1000}}) {
      w.device->run([&] {
        while (clients.size() < flows) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0 ||
              ::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), sizeof target.address) != 0) {
            if (fd >= 0) ::close(fd);
            return;
          }
          clients.push_back(fd);
        }
      });
      all = all && clients.size() == flows && w.idle->wait_accepted(accepted_before + flows);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last flows settle
      const MemoryFigures after = memory_now();
      const auto count = static_cast<double>(flows);
      const std::string suffix = "_" + std::to_string(flows);
      state.counters["heap_B_per_flow" + suffix] = (after.heap - before.heap) / count;
      state.counters["rss_B_per_flow" + suffix] = (after.resident - before.resident) / count;
      if (reservation) {
        state.counters["x_reservation" + suffix] =
            (after.heap - before.heap) / count / static_cast<double>(*reservation);
      }
    }
    w.idle->release();
    for (const int fd : clients) ::close(fd);
    if (!all) state.SkipWithError("not every idle flow reached the home");
  }
}

void register_all() {
  for (bool up : {true, false}) {
    for (int connections : {1, 64}) {
      for (const char* path : {"forward", "relay", "gateway"}) {
        const std::string name = std::string("gateway_paths/") + path + "/bulk_" + (up ? "up" : "down") + "/" +
                                 std::to_string(connections);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [path = std::string(path), up, connections](benchmark::State& state) {
                                       bulk(state, path, up, connections);
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

// The idle flows first (registration order is run order).
const int REGISTERED_IDLE = [] {
  benchmark::RegisterBenchmark("gateway_paths/gateway/idle_flow_memory", idle_flows)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return 0;
}();
const int REGISTERED = (register_all(), 0);

}  // namespace gateway_paths_bench
