// What TCP connections over the whole road leave behind in the process: the relay, the host
// service as the controller runs it and the test device share this process, and the device
// (sockets in its namespace) fetches 16 KiB from a server in the home network one connection
// after another, the server closing first as a web server ending a fetch does. The heap in
// use (glibc's arenas and mapped blocks) and the resident size are read after 100 and after
// 10,000 connections, each time once every connection has left TIME-WAIT (the host's trim
// after a quiet while has run by then), and again after a malloc_trim of the benchmark's own.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/main_road/road.hpp"
#include "platform/log.hpp"
#include "platform/memory_trim.hpp"
#include "platform/runtime/runtime.hpp"
#include "process_memory.hpp"
#include "road_parties.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temporary_folder.hpp"

namespace road_connection_memory_bench {

namespace rt = platform::runtime;
namespace road = mesh_vpn::service::main_road;
using namespace std::chrono_literals;

constexpr std::size_t FETCH_BYTES = 16 << 10;
constexpr std::uint16_t FETCH_PORT = 8081;
// Longer than the host stack's TIME-WAIT.
constexpr auto SETTLE = std::chrono::seconds(12);

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "road connection memory benchmark: %s\n", why.c_str());
  std::abort();
}

using mesh_vpn_bench::MemoryFigures;
using mesh_vpn_bench::memory_now;

// A server in the home: each connection gets FETCH_BYTES, then the server closes.
class FetchServer {
 public:
  explicit FetchServer(const home_lan::HomeLan& lan) {
    fd_ = lan.open_home_socket(AF_INET, SOCK_STREAM);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(FETCH_PORT);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 64) != 0)
      give_up("fetch server");
    thread_ = std::thread([this] {
      const std::vector<char> body(FETCH_BYTES, 'f');
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::size_t sent = 0;
        while (sent < body.size()) {
          const ssize_t n = ::send(client, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(client);
      }
    });
  }
  ~FetchServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// One fetch from the device's namespace; whether the whole body came.
bool fetch(const test_device::TestDevice& device, const std::string& address) {
  const int fd = device.open_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(FETCH_PORT);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got == FETCH_BYTES;
}

void road_connections_leave_nothing(benchmark::State& state) {
  if (!test_support::enter_private_network_namespace()) give_up("needs network namespaces (run as root)");
  platform::log::set_filter(*platform::log::Filter::parse("error"));
  auto folder = test_support::TemporaryFolder::create("road-memory-bench-");
  if (!folder) give_up(folder.error());
  auto lan = home_lan::HomeLan::start(home_lan::HomeLanOptions{.log_queries = false});
  if (!lan) give_up(lan.error().text);
  road::HomeLink link;
  if (const std::string fault = link.prepare(**lan, folder->path()); !fault.empty()) give_up(fault);
  road::HostRig host;
  if (const std::string fault = host.prepare(folder->path(), link, (*lan)->lan_ipv4()); !fault.empty()) give_up(fault);
  road::RelayNamespace relay_net;
  if (const std::string fault = relay_net.prepare(); !fault.empty()) give_up(fault);
  const std::string nas = platform::net::to_string((*lan)->options().zone_names.front().ipv4);
  FetchServer server(**lan);

  // As the host program runs: what the connections freed goes back once they are over.
  const platform::memory_trim::MemoryTrimmer trimmer;
  mesh_vpn_bench::RoadParties parties;
  if (const std::string fault = parties.start(relay_net, host, link); !fault.empty()) give_up(fault);
  const test_device::TestDevice& device = parties.device();

  for (auto _ : state) {
    std::size_t failed = 0, made = 0;
    const auto fetch_until = [&](std::size_t total) {
      for (; made < total; ++made) failed += fetch(device, nas) ? 0 : 1;
    };
    fetch_until(100);
    std::this_thread::sleep_for(SETTLE);
    const MemoryFigures at_100 = memory_now();
    ::malloc_trim(0);
    const MemoryFigures trimmed_100 = memory_now();
    const char* count = std::getenv("ROAD_MEMORY_BENCH_CONNECTIONS");
    fetch_until(count != nullptr ? std::stoul(count) : static_cast<std::size_t>(state.range(0)));
    std::this_thread::sleep_for(SETTLE);
    const MemoryFigures at_n = memory_now();
    ::malloc_trim(0);
    const MemoryFigures trimmed_n = memory_now();
    // For a heap profiler: what is live now is what the connections left behind.
    if (std::getenv("ROAD_MEMORY_BENCH_HOLD") != nullptr) {
      std::fprintf(stderr, "holding\n");
      std::this_thread::sleep_for(std::chrono::minutes(10));
    }
    if (failed != 0) state.SkipWithError("a fetch failed");
    state.counters["failed"] = static_cast<double>(failed);
    const double more = static_cast<double>(made - 100);
    state.counters["resident_MB_100"] = at_100.resident / 1e6;
    state.counters["resident_MB_n"] = at_n.resident / 1e6;
    state.counters["trimmed_MB_100"] = trimmed_100.resident / 1e6;
    state.counters["trimmed_MB_n"] = trimmed_n.resident / 1e6;
    state.counters["x_untrimmed"] = at_n.resident / at_100.resident;
    state.counters["x_trimmed"] = trimmed_n.resident / trimmed_100.resident;
    state.counters["trims"] = static_cast<double>(trimmer.trims());
    state.counters["heap_MB_100"] = at_100.heap / 1e6;
    state.counters["heap_MB_n"] = at_n.heap / 1e6;
    state.counters["heap_B_per_conn"] = (at_n.heap - at_100.heap) / more;
  }

  parties.stop();
}

BENCHMARK(road_connections_leave_nothing)->Arg(10'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace road_connection_memory_bench
