// The main road against OpenVPN in one run. One TCP flow from the test device's namespace to
// an echo server in the test home network and back: through the relay mesh and the host's
// user-space gateway (the host service as the controller runs it), and through one OpenVPN
// tunnel (UDP, AES-256-GCM) between the same device namespace and the host's, in alternating
// rounds. Each side reports MB/s (payload one way per second of the flow) and CPU seconds per
// GB: this process (host service, relay, device and the flow's own threads) plus the OpenVPN
// processes. Goal: at least 1.0x OpenVPN's throughput (throughput_ratio). Round trip: the
// gateway answers no ICMP, so a UDP echo in the home is timed through the road and over the
// direct home link from the host (median of each).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/main_road/road.hpp"
#include "home_lan/process.hpp"
#include "home_lan/tcp_echo.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temporary_folder.hpp"
#include "vpn_baseline/openvpn_tunnel.hpp"

namespace main_road_bench {

namespace rt = platform::runtime;
namespace road = mesh_vpn::service::main_road;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FLOW_BYTES = 64ULL << 20;
constexpr int ROUNDS = 3;
constexpr int ECHOES = 200;
constexpr std::uint16_t FLOW_PORT = 5201;
// Where each flow goes: the road carries the home's /24, the tunnel only this address.
constexpr const char* ROAD_TARGET = "192.168.77.10";
constexpr const char* TUNNEL_TARGET = "192.168.77.11";

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "main_road_bench: %s\n", why.c_str());
  std::abort();
}

// CPU seconds of this process and of its running children (OpenVPN, the home's servers).
double cpu_seconds() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  double total = seconds(self.ru_utime) + seconds(self.ru_stime);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const pid_t me = ::getpid();
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      std::string state;
      long parent = 0;
      fields >> state >> parent;
      if (parent != me) continue;
      std::string skip;
      for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
      unsigned long long user = 0, system = 0;
      fields >> user >> system;
      total += static_cast<double>(user + system) / tick;
    }
    ::closedir(proc);
  }
  return total;
}

// The network namespace a socket lives in, as a descriptor.
int namespace_of(int socket) {
  const int ns = socket >= 0 ? ::ioctl(socket, SIOCGSKNS) : -1;
  if (socket >= 0) ::close(socket);
  return ns;
}

sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  return to;
}

// One flow on a connected socket: FLOW_BYTES out while the echo comes back; its seconds.
double flow(int fd) {
  const auto start = Clock::now();
  std::thread writer([fd] {
    std::vector<char> chunk(64 << 10, 'x');
    for (std::size_t sent = 0; sent < FLOW_BYTES;) {
      const ssize_t wrote = ::send(fd, chunk.data(), std::min(chunk.size(), FLOW_BYTES - sent), MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> buffer(256 << 10);
  std::size_t received = 0;
  while (received < FLOW_BYTES) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    received += static_cast<std::size_t>(got);
  }
  writer.join();
  if (received != FLOW_BYTES) give_up("a flow ended after " + std::to_string(received) + " bytes");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Measured {
  double seconds = 0;
  double cpu = 0;
};

Measured measure_flow(const test_device::TestDevice& device, const char* target) {
  const int fd = device.open_socket(AF_INET, SOCK_STREAM);
  const sockaddr_in to = address_of(target, FLOW_PORT);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    give_up(std::string("cannot connect to ") + target);
  }
  const double cpu_before = cpu_seconds();
  const double seconds = flow(fd);
  const double cpu = cpu_seconds() - cpu_before;
  ::close(fd);
  return {seconds, cpu};
}

// The median round trip of ECHOES datagrams to the home's UDP echo, in microseconds.
double echo_round_trip(int fd, const char* target) {
  const sockaddr_in to = address_of(target, road::ECHO_PORT);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) give_up("echo socket");
  const timeval stall{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  std::vector<double> times;
  char buffer[64];
  for (int i = 0; i < ECHOES; ++i) {
    const std::string message = "echo " + std::to_string(i);
    const auto start = Clock::now();
    ::send(fd, message.data(), message.size(), 0);
    ssize_t got = 0;
    do {
      got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got > 0 && std::string(buffer, static_cast<std::size_t>(got)) != message);
    if (got <= 0) continue;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  if (times.size() < ECHOES / 2) give_up("the echo went unanswered");
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void run_here(const std::string& command, int netns_fd, const std::filesystem::path& log) {
  auto ran = home_lan::process::run(
      {.argv = {"/bin/sh", "-c", command}, .output = log, .netns_fd = netns_fd}, std::chrono::seconds(30));
  if (!ran) give_up(command + ": " + ran.error());
}

void BM_MainRoadAgainstOpenVpn(benchmark::State& state) {
  if (!test_support::enter_private_network_namespace()) give_up("the benchmark needs network namespaces (run as root)");
  // The transports' periodic summaries would bury the result; the gateway's summary of each
  // flow (retransmitted bytes, and how many of them the device reported as duplicates) stays.
  platform::log::set_filter(*platform::log::Filter::parse("warn,netstack_brastack::tcp::delivery=info"));
  auto folder = test_support::TemporaryFolder::create("main-road-bench-");
  if (!folder) give_up(folder.error());
  auto lan = home_lan::HomeLan::start({.log_queries = false});
  if (!lan) give_up(lan.error().text);
  road::HomeLink link;
  if (const std::string fault = link.prepare(**lan, folder->path()); !fault.empty()) give_up(fault);
  const auto sink = home_lan::TcpEcho::start(**lan, {platform::net::IpAddr::v4(0, 0, 0, 0), FLOW_PORT});
  // Bound to the road's target: its answers come from the address the host asked.
  road::UdpEcho echo(**lan, platform::net::IpAddr::v4(192, 168, 77, 10));
  if (!sink || !echo.ready()) give_up("the home's echo servers");
  road::HostRig host;
  if (const std::string fault = host.prepare(folder->path(), link, (*lan)->lan_ipv4()); !fault.empty()) give_up(fault);

  // The road: relay, host service and device on a runtime that keeps running between the
  // block_on calls.
  auto runtime = rt::Runtime::multi_thread({});
  std::unique_ptr<test_relay::TestRelay> relay;
  std::unique_ptr<test_device::TestDevice> device;
  rt::CancellationToken stop;
  std::optional<rt::JoinHandle<mesh_vpn::VpnResult<void>>> serving;
  const std::string started = runtime.block_on([&]() -> rt::Task<std::string> {
    auto relay_started = test_relay::TestRelay::start({});
    if (!relay_started) co_return relay_started.error();
    relay = std::move(*relay_started);
    const std::vector<std::string> seeds = {veltra_proto::to_string(relay->address())};
    serving.emplace(rt::spawn(host.serve(seeds, link, stop)));
    const platform::Instant end = rt::now() + road::ROAD_LIMIT;
    while (host.rig.status->snapshot().state != mesh_vpn::telemetry::StatusCode::Running) {
      if (rt::now() >= end) co_return "the host service never ran";
      auto pausing = rt::sleep(50ms);
      co_await std::move(pausing);
    }
    auto device_starting = test_device::TestDevice::start(
        {.seed_relays = seeds, .identity_key = host.device_key, .adjust_network = mesh_vpn::mesh::testing::for_test_relays});
    auto device_started = co_await std::move(device_starting);
    if (!device_started) co_return device_started.error();
    device = std::move(*device_started);
    auto admitting = device->admit(host.rig.host);
    auto admitted = co_await std::move(admitting);
    co_return admitted ? std::string() : admitted.error();
  }());
  if (!started.empty()) give_up(started);

  // The baseline: an underlay link from the device's namespace to the host's, OpenVPN across
  // it, the host forwarding between the tunnel and the home link.
  const int device_ns = namespace_of(device->open_socket(AF_INET, SOCK_DGRAM));
  const int home_ns = namespace_of((*lan)->open_home_socket(AF_INET, SOCK_DGRAM));
  if (device_ns < 0 || home_ns < 0) give_up("namespace descriptors");
  const auto setup_log = folder->path() / "setup.log";
  run_here("ip link add obd type veth peer name obh netns " + std::to_string(::getpid()) +
               " && ip addr add 172.31.77.2/30 dev obd && ip link set obd up",
           device_ns, setup_log);
  run_here("ip addr add 172.31.77.1/30 dev obh && ip link set obh up && echo 1 > /proc/sys/net/ipv4/ip_forward",
           -1, setup_log);
  run_here("ip route add 10.8.0.0/24 via 192.168.77.1", home_ns, setup_log);
  auto tunnel = vpn_baseline::OpenVpnTunnel::start({.client_netns_fd = device_ns,
                                                    .server_underlay_address = "172.31.77.1",
                                                    .client_routes = {std::string(TUNNEL_TARGET) + "/32"}});
  if (!tunnel) give_up(tunnel.error());

  Measured ours, theirs;
  const test_device::DeviceCounters device_before = device->counters();
  const mesh_vpn::telemetry::BackendSnapshot host_before = host.rig.status->snapshot();
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      const Measured a = measure_flow(*device, ROAD_TARGET);
      const Measured b = measure_flow(*device, TUNNEL_TARGET);
      ours.seconds += a.seconds;
      ours.cpu += a.cpu;
      theirs.seconds += b.seconds;
      theirs.cpu += b.cpu;
    }
  }
  const double megabytes = static_cast<double>(FLOW_BYTES) * ROUNDS / 1e6;
  const double gigabytes = megabytes / 1e3;
  state.counters["road_MBps"] = megabytes / ours.seconds;
  state.counters["openvpn_MBps"] = megabytes / theirs.seconds;
  state.counters["throughput_ratio"] = theirs.seconds / ours.seconds;
  state.counters["road_cpu_s_per_GB"] = ours.cpu / gigabytes;
  state.counters["openvpn_cpu_s_per_GB"] = theirs.cpu / gigabytes;
  // Where the road's packets went, per direction: a gap between two stages is where they
  // were lost.
  const test_device::DeviceCounters device_after = device->counters();
  const mesh_vpn::telemetry::BackendSnapshot host_after = host.rig.status->snapshot();
  const auto moved = [](std::uint64_t before, std::uint64_t after) { return static_cast<double>(after - before); };
  state.counters["up_tun_read"] = moved(device_before.tun_packets_read, device_after.tun_packets_read);
  state.counters["up_device_sent"] = moved(device_before.packets_sent, device_after.packets_sent);
  state.counters["up_host_received"] = moved(host_before.packets_received, host_after.packets_received);
  state.counters["down_host_sent"] = moved(host_before.packets_sent, host_after.packets_sent);
  state.counters["down_device_received"] = moved(device_before.packets_received, device_after.packets_received);
  state.counters["down_tun_written"] = moved(device_before.tun_packets_written, device_after.tun_packets_written);
  state.counters["down_tun_overtaken"] =
      moved(device_before.tun_segments_overtaken, device_after.tun_segments_overtaken);
  state.counters["device_dropped"] = moved(device_before.dropped, device_after.dropped);
  state.counters["host_dropped"] = moved(host_before.dropped, host_after.dropped);
  state.counters["road_rtt_us"] = echo_round_trip(device->open_socket(AF_INET, SOCK_DGRAM), ROAD_TARGET);
  state.counters["veth_rtt_us"] = echo_round_trip(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), ROAD_TARGET);

  tunnel->reset();
  ::close(device_ns);
  ::close(home_ns);
  runtime.block_on([&]() -> rt::Task<void> {
    auto device_stopping = device->stop();
    co_await std::move(device_stopping);
    stop.cancel();
    auto ending = rt::timeout(road::ROAD_LIMIT, std::move(*serving));
    co_await std::move(ending);
    relay.reset();
  }());
}
BENCHMARK(BM_MainRoadAgainstOpenVpn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace main_road_bench
