// The main road against the tunnels a user would pick instead, over impaired paths, in one
// run on the same namespaces: iperf3 (Debian) in the test device's namespace talks to an
// iperf3 server in the test home network through
//   road       the relay mesh and the host's user-space gateway (main_road/roads.hpp: the
//              benchmark's own road, or with ROAD_BENCH_ROAD=demo exactly the road `make
//              demo` builds, and what differs between them);
//   OpenVPN    user space, UDP, AES-256-GCM, between the device's namespace and the host's;
//   wg-go      WireGuard in user space (Debian's wireguard-go) between the same namespaces;
//   veth       the plain underlay link, the host's kernel forwarding: the ceiling, on the
//              unimpaired path only (it carries TCP, which the proxy cannot impair).
// This kernel has no netem and all three tunnels run over UDP, so each tunnel's UDP crosses
// the project's impairment proxy (main_road/paths.hpp): the road's twice, device<->relay and
// relay<->host, each hop carrying half the delay and a share of the loss and reordering; a
// baseline's once between its two ends. The proxies run on threads of their own pinned to
// processors of their own, and the busiest one's CPU is reported with every figure, so that
// it is seen never to be the limiter.
//
// Per path: TCP both ways with 1 and 8 streams, each also beside `stress` on the road's
// processors (a home host runs other programs); UDP at 200 and 400 Mbit/s with 4 MB socket
// buffers (only the tunnel's losses count); the round trip of 100 small UDP echoes a second
// idle, under a 1-stream download and under 2 streams each way (p50 and p99), and of 100 small
// TCP echoes a second over one connection, idle. Beside each: CPU of everything on the tunnel
// (the road: this process less the benchmark's own threads; a baseline: its two processes),
// retransmitted MB per GB of TCP (the sender's kernel, "Tcp: RetransSegs" of /proc/net/snmp
// in its namespace times the MSS; for a road download the gateway's user-space TCP's own
// report), CPU per echo, and context switches per tunnel packet for each party (/proc task
// status of the road's threads by name and of the baselines' processes, over the packets of
// the tunnel's interface in the device's namespace).
//
// Every figure is measured once per system per round, systems alternating test by test
// (their order reversed every other round); tables show medians over the rounds, a ratio is
// the median of the rounds' ratios, and the goals stand beside them.
//
// By default 5 rounds of 5 s per figure over every impaired path, about two hours (the
// rounds outermost, so a busy spell of the machine touches every path alike). Environment:
//   ROAD_BENCH=short             2 rounds of 3 s on the 40 ms path, for iteration
//   ROAD_BENCH_ROUNDS, ROAD_BENCH_SECONDS   override either mode
//   ROAD_BENCH_PATHS             lan,40ms,40ms-loss1,100ms,100ms-loss1,40ms-reorder2
//   ROAD_BENCH_TESTS             test names as printed (tcp_up1, tcp_down8_stress, udp200,
//                                rtt_idle, rtt_tcp_idle, rtt_load22, ...)
//   ROAD_BENCH_SYSTEMS           road,openvpn,wg,veth
//   ROAD_BENCH_ROAD              own (default) or demo
//   ROAD_BENCH_CPUS              the road, the baselines, iperf3 and stress ("0-5"); the
//                                processors this process may use less the proxies' unless set
//   ROAD_BENCH_PROXY_CPUS        the proxies ("6-7"); the rest, or the last two, unless set
//   ROAD_BENCH_STRESS_WORKERS    stress -c (the road's processors, at most 8, unless set)
//   ROAD_BENCH_MTU               the device tunnel's MTU
//   ROAD_BENCH_PHASES=1          after each road run, its live-session send phases
//   ROAD_BENCH_TCP_CC            iperf3's TCP congestion control at both ends (the machine's
//                                default unless set: a baseline's TCP meets the path's loss
//                                itself, the road's does not, so the choice moves the lossy rows)

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main_road/baselines.hpp"
#include "main_road/home_echo.hpp"
#include "main_road/measures.hpp"
#include "main_road/path_proxy.hpp"
#include "main_road/paths.hpp"
#include "main_road/proc_counts.hpp"
#include "main_road/roads.hpp"
#include "main_road/settings.hpp"
#include "main_road/stack_retransmissions.hpp"
#include "main_road/system.hpp"
#include "main_road/table.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temporary_folder.hpp"

namespace main_road_bench {

// The network namespace a socket lives in, as a descriptor.
int namespace_of(int socket) {
  const int ns = socket >= 0 ? ::ioctl(socket, SIOCGSKNS) : -1;
  if (socket >= 0) ::close(socket);
  return ns;
}

// The live-session send phases of the road since `before`: count and mean of each phase
// that saw a send.
std::string send_phases_since(const std::vector<relay_lib::metrics::SendPhaseSnapshot>& before) {
  namespace metrics = relay_lib::metrics;
  const auto after = metrics::METRICS->send_phase_snapshot();
  std::string line;
  for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
    if (after[i].scope != metrics::SendPhaseScope::ReservedLiveSession) continue;
    const auto changed = after[i].changes_since(before[i]);
    const std::uint64_t count = changed.succeeded + changed.failed + changed.cancelled;
    if (count == 0) continue;
    char text[128];
    const std::string phase(metrics::send_phases::to_string(after[i].phase));
    std::snprintf(text, sizeof text, " %s %llu x %.0f us;", phase.c_str(), static_cast<unsigned long long>(count),
                  static_cast<double>(changed.total_micros) / static_cast<double>(count));
    line += text;
  }
  return line;
}

// The machine's load, for the record: the figures are only as quiet as the machine was.
std::string load_average() {
  return read_text("/proc/loadavg").substr(0, read_text("/proc/loadavg").find(' ', 15));
}

// Which congestion control iperf3's streams send with: set, or this machine's default.
std::string tcp_congestion_text(const Settings& settings) {
  if (!settings.tcp_congestion.empty()) return settings.tcp_congestion;
  std::string name = read_text("/proc/sys/net/ipv4/tcp_congestion_control");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name + " (the machine's default)";
}

struct Test {
  std::string name;
  std::string label;
  std::function<Figures(const System&)> run;
};

std::vector<Test> all_tests(const Measures& measures) {
  std::vector<Test> tests;
  for (const bool stress : {false, true}) {
    for (const bool download : {false, true}) {
      for (const int streams : {1, 8}) {
        const std::string name =
            std::string(download ? "tcp_down" : "tcp_up") + std::to_string(streams) + (stress ? "_stress" : "");
        const std::string label = std::string(download ? "TCP home->device, " : "TCP device->home, ") +
                                  std::to_string(streams) + (streams == 1 ? " stream" : " streams") +
                                  (stress ? ", stress" : "");
        tests.push_back({name, label, [&measures, download, streams, stress](const System& s) {
                           return measures.tcp(s, download, streams, stress);
                         }});
      }
    }
  }
  tests.push_back({"udp200", "UDP device->home at 200 Mbit/s", [&](const System& s) { return measures.udp(s, 200); }});
  tests.push_back({"udp400", "UDP device->home at 400 Mbit/s", [&](const System& s) { return measures.udp(s, 400); }});
  tests.push_back({"rtt_idle", "echo 100/s, idle", [&](const System& s) { return measures.idle(s); }});
  tests.push_back({"rtt_tcp_idle", "TCP echo 100/s, idle",
                   [&](const System& s) { return measures.idle(s, SOCK_STREAM); }});
  tests.push_back({"rtt_load1", "echo 100/s, 1 stream down", [&](const System& s) { return measures.loaded(s, 1, 0); }});
  tests.push_back(
      {"rtt_load22", "echo 100/s, 2 down + 2 up", [&](const System& s) { return measures.loaded(s, 2, 2); }});
  return tests;
}

std::vector<Row> table_rows(const std::vector<Test>& tests) {
  std::vector<Row> rows;
  for (const Test& test : tests) {
    if (test.name.starts_with("tcp_")) {
      rows.push_back({test.name, "Mbit/s", &Figures::mbps, 0, Goal::RatioAtLeast, 1.0, 1.0});
      rows.push_back({test.name, "CPU s/GB", &Figures::cpu_per_gb, 2});
      rows.push_back({test.name, "retrans MB/GB", &Figures::retransmitted_mb_per_gb, 2, Goal::NoMoreThanOpenVpn, 0, 0,
                      true});
      rows.push_back({test.name, "proxy CPU %", &Figures::proxy_cpu_percent, 0});
    }
  }
  rows.insert(rows.end(), {
                              {"udp200", "loss %", &Figures::loss_percent, 2, Goal::NoMoreThanOpenVpn, 0.5},
                              {"udp200", "Mbit/s", &Figures::mbps, 0},
                              {"udp200", "jitter ms", &Figures::jitter_ms, 3},
                              {"udp200", "proxy CPU %", &Figures::proxy_cpu_percent, 0},
                              {"udp400", "Mbit/s", &Figures::mbps, 0, Goal::AtLeastOpenVpn},
                              {"udp400", "loss %", &Figures::loss_percent, 2},
                              {"udp400", "proxy CPU %", &Figures::proxy_cpu_percent, 0},
                              {"rtt_idle", "p50 RTT us", &Figures::rtt_us, 0, Goal::RatioAtMost, 2.0},
                              {"rtt_idle", "p99 RTT us", &Figures::rtt_p99_us, 0},
                              {"rtt_idle", "CPU us/echo", &Figures::cpu_us_per_echo, 1, Goal::NoMoreThanWg},
                              {"rtt_idle", "quiet CPU ms/s", &Figures::quiet_cpu_ms_per_s, 2},
                              {"rtt_idle", "switches/packet", &Figures::switches_per_packet, 2, Goal::AtMost, 3.0},
                              {"rtt_idle", "  1st party", &Figures::first_party_switches, 2},
                              {"rtt_idle", "  2nd party", &Figures::second_party_switches, 2},
                              {"rtt_idle", "  3rd party", &Figures::third_party_switches, 2},
                              {"rtt_tcp_idle", "p50 RTT us", &Figures::rtt_us, 0},
                              {"rtt_tcp_idle", "p99 RTT us", &Figures::rtt_p99_us, 0},
                              {"rtt_tcp_idle", "CPU us/echo", &Figures::cpu_us_per_echo, 1},
                              {"rtt_tcp_idle", "echoes lost %", &Figures::echo_lost_percent, 1},
                              {"rtt_tcp_idle", "switches/packet", &Figures::switches_per_packet, 2},
                              {"rtt_load1", "p50 RTT us", &Figures::rtt_us, 0, Goal::RatioAtMost, 1.5},
                              {"rtt_load1", "p99 RTT us", &Figures::rtt_p99_us, 0, Goal::RatioAtMost, 2.0},
                              {"rtt_load1", "echoes lost %", &Figures::echo_lost_percent, 1},
                              {"rtt_load1", "streams Mbit/s", &Figures::mbps, 0},
                              {"rtt_load1", "switches/packet", &Figures::switches_per_packet, 2},
                              {"rtt_load22", "p50 RTT us", &Figures::rtt_us, 0, Goal::RatioAtMost, 1.5},
                              {"rtt_load22", "p99 RTT us", &Figures::rtt_p99_us, 0, Goal::RatioAtMost, 2.0},
                              {"rtt_load22", "echoes lost %", &Figures::echo_lost_percent, 1},
                              {"rtt_load22", "streams Mbit/s", &Figures::mbps, 0},
                              {"rtt_load22", "proxy CPU %", &Figures::proxy_cpu_percent, 0},
                          });
  return rows;
}

void BM_MainRoadOverImpairedPaths(benchmark::State& state) {
  const Settings settings = Settings::from_environment();
  // Every thread and child started from here on runs on the road's processors; the proxies
  // move to theirs.
  const cpu_set_t road_set = cpu_set_of(settings.road_cpus);
  if (::sched_setaffinity(0, sizeof road_set, &road_set) != 0) give_up("cannot pin to " + cpu_text(settings.road_cpus));
  ::pthread_setname_np(::pthread_self(), "bench-main");
  if (!test_support::enter_private_network_namespace()) give_up("the benchmark needs network namespaces (run as root)");
  // The host's namespace, where every proxy listens, whichever thread makes it.
  const int host_ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (host_ns < 0) give_up("the host's namespace");
  // The transports' periodic summaries would bury the result; VANTOREL_LOG may ask for them.
  StackRetransmissions& stack = StackRetransmissions::install(environment("VANTOREL_LOG", "error"));
  auto folder = test_support::TemporaryFolder::create("main-road-bench-");
  if (!folder) give_up(folder.error());

  // Home addresses: the road's (nas), OpenVPN's (media), wireguard-go's and the plain link's.
  const std::string road_target = "192.168.77.10", openvpn_target = "192.168.77.11", wg_target = "192.168.77.12",
                    veth_target = "192.168.77.13";
  home_lan::HomeLanOptions lan_options{.log_queries = false};
  lan_options.zone_names.push_back({"wg", platform::net::IpAddr::v4(192, 168, 77, 12),
                                    platform::net::IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 0x12})});
  lan_options.zone_names.push_back({"direct", platform::net::IpAddr::v4(192, 168, 77, 13),
                                    platform::net::IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 0x13})});

  // The road's two proxies, made once the relay's address is known; the device's and the
  // host's flows reach them on loopback.
  std::unique_ptr<PathProxy> device_hop;
  std::unique_ptr<PathProxy> host_hop;
  const mesh_vpn_bench::RelaySeedsFor through_proxies = [&](const std::string& relay) {
    if (!device_hop) device_hop = std::make_unique<PathProxy>("device", host_ns, "127.0.0.1", relay, 2, settings.proxy_cpus, 1);
    if (!host_hop) host_hop = std::make_unique<PathProxy>("host", host_ns, "127.0.0.1", relay, 2, settings.proxy_cpus, 2);
    return mesh_vpn_bench::RelaySeeds{host_hop->address(), device_hop->address()};
  };
  std::unique_ptr<Road> road;
  test_device::DeviceOptions device_options;
  if (settings.mtu) device_options.mtu = *settings.mtu;
  const std::uint16_t device_mtu = device_options.mtu;
  if (settings.demo_road) {
    auto demo = std::make_unique<DemoRoad>();
    if (std::string fault = demo->start(folder->path(), lan_options, through_proxies, settings.mtu); !fault.empty()) {
      give_up(fault);
    }
    road = std::move(demo);
  } else {
    auto own = std::make_unique<OwnRoad>();
    if (std::string fault = own->start(folder->path(), lan_options, through_proxies, std::move(device_options));
        !fault.empty()) {
      give_up(fault);
    }
    road = std::move(own);
  }
  test_device::TestDevice& device = road->device();

  const int device_ns = namespace_of(device.open_socket(AF_INET, SOCK_DGRAM));
  const int home_ns = namespace_of(road->lan().open_home_socket(AF_INET, SOCK_DGRAM));
  if (device_ns < 0 || home_ns < 0) give_up("namespace descriptors");
  Baselines baselines;
  baselines.start(device_ns, home_ns, openvpn_target, wg_target, veth_target, host_ns, settings.proxy_cpus,
                  folder->path());
  HomeEcho echo(road->lan(), {road_target, openvpn_target, wg_target, veth_target});
  // Two iperf3 servers for each address, bound to it: a UDP test's answers must come from
  // the address the client asked.
  std::vector<home_lan::process::Child> iperf_servers;
  for (const std::string& address : {road_target, openvpn_target, wg_target, veth_target}) {
    for (const std::uint16_t port : {IPERF_PORT, SECOND_IPERF_PORT}) {
      auto server = home_lan::process::Child::spawn(
          {.argv = {"/usr/bin/iperf3", "-s", "-B", address, "-p", std::to_string(port)},
           .output = folder->path() / ("iperf3-server-" + address + "-" + std::to_string(port) + ".log"),
           .netns_fd = home_ns});
      if (!server) give_up("iperf3 server: " + server.error().text);
      iperf_servers.push_back(std::move(*server));
    }
  }

  const std::vector<const PathProxy*> all_proxies = {device_hop.get(), host_hop.get(), baselines.openvpn_proxy.get(),
                                                     baselines.wg_proxy.get()};
  const auto proxies_cpu = [&] {
    double total = 0;
    for (const PathProxy* proxy : all_proxies) total += proxy->cpu_seconds();
    return total;
  };
  // The road: this process, less the benchmark's own threads (its loop and echo client, the
  // home's echo) and the proxies.
  const auto road_cpu = [&] {
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    const auto threads = threads_by_name();
    const double own = threads.contains("bench") ? threads.at("bench").cpu_seconds : 0;
    return seconds(self.ru_utime) + seconds(self.ru_stime) - own - proxies_cpu();
  };
  const auto processes_cpu = [](const std::vector<pid_t>& pids) {
    double total = 0;
    for (const pid_t pid : pids) total += stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
    return total;
  };
  const auto processes_switches = [](const std::vector<pid_t>& pids) {
    std::vector<double> switches;
    for (const pid_t pid : pids) switches.push_back(process_switches(pid));
    return switches;
  };
  const std::vector<pid_t> openvpn_pids = baselines.openvpn->processes();
  const std::vector<pid_t> wg_pids = baselines.wireguard->processes();
  std::vector<System> systems;
  for (System system :
       {System{"road", "road", road_target, road_cpu, road->parties(), [&] { return road->party_switches(); },
               route_interface(device_ns, road_target, folder->path()), {device_hop.get(), host_hop.get()}, true},
        System{"openvpn", "OpenVPN", openvpn_target, [&] { return processes_cpu(openvpn_pids); }, {"server", "client"},
               [&] { return processes_switches(openvpn_pids); },
               route_interface(device_ns, openvpn_target, folder->path()), {baselines.openvpn_proxy.get()}},
        System{"wg", "wg-go", wg_target, [&] { return processes_cpu(wg_pids); }, {"server", "client"},
               [&] { return processes_switches(wg_pids); }, route_interface(device_ns, wg_target, folder->path()),
               {baselines.wg_proxy.get()}},
        System{"veth", "veth", veth_target, [] { return NOT_MEASURED; }, {}, nullptr, {}, {}, false, false}}) {
    if (Settings::chosen(settings.systems, system.name)) systems.push_back(std::move(system));
  }
  Measures measures(settings, device_ns, home_ns, folder->path(), stack);

  // Every path answers before the first measure (WireGuard's handshake, the road's circuits).
  for (const System& system : systems) {
    bool answered = false;
    for (int attempt = 0; attempt < 60 && !answered; ++attempt) answered = measures.answers(system);
    if (!answered) give_up(system.label + " never echoed");
  }

  std::vector<Test> tests;
  for (const Test& test : all_tests(measures)) {
    if (Settings::chosen(settings.tests, test.name)) tests.push_back(test);
  }
  const std::vector<PathSpec> paths = chosen_paths(settings.paths);
  if (paths.empty()) give_up("ROAD_BENCH_PATHS names no path");

  std::printf("main road benchmark: %s road, %d rounds of %d s, systems alternating, device tunnel MTU %u\n",
              settings.demo_road ? "the demo's" : "its own", settings.rounds, settings.seconds, device_mtu);
  std::printf("  road and baselines on processors %s, proxies on %s, stress -c %d; load average at start %s\n",
              cpu_text(settings.road_cpus).c_str(), cpu_text(settings.proxy_cpus).c_str(), settings.stress_workers,
              load_average().c_str());
  std::printf("  iperf3's TCP congestion control: %s\n", tcp_congestion_text(settings).c_str());
  if (!settings.demo_road) {
    std::printf(
        "  differs from `make demo`'s road (ROAD_BENCH_ROAD=demo runs that one): the relay in a namespace of its own\n"
        "  behind a veth link instead of on loopback beside the host; relay, host and device each on a runtime of\n"
        "  its own (named after it, so each party's CPU and switches show) instead of relay, page and device on one;\n"
        "  the host service started by its service seam without the backend controller and administration page\n");
  }
  std::printf("  proxies: the road's device<->relay and relay<->host hops each carry half of a path, a baseline's one\n"
              "  hop all of it; loss and reordering apply each way\n");
  std::fflush(stdout);

  Results results;
  const auto stages_before = threads_by_name();
  const test_device::DeviceCounters device_before = device.counters();
  const auto run_start = std::chrono::steady_clock::now();
  std::chrono::milliseconds round_trip_before{0};  // the proxies pass everything until the first path
  for (auto _ : state) {
    for (int round = 0; round < settings.rounds; ++round) {
      for (const PathSpec& path : paths) {
        for (const PathProxy* proxy : all_proxies) proxy->set_path(path);
        if (path.round_trip != round_trip_before) std::this_thread::sleep_for(ROUND_TRIP_SETTLE);
        round_trip_before = path.round_trip;
        for (const Test& test : tests) {
          std::vector<const System*> order;
          for (const System& system : systems) {
            if (system.impairable || !path.impaired) order.push_back(&system);
          }
          if (round % 2 == 1) std::reverse(order.begin(), order.end());
          for (const System* system : order) {
            const auto phases_before = relay_lib::metrics::METRICS->send_phase_snapshot();
            results[path.name][test.name][system->name].push_back(test.run(*system));
            // The test device does not admit itself again once a pump or its renewal ended:
            // every later figure of the road would be a timeout, so say why and stop.
            if (system->name == "road" && !device.failure().empty()) {
              give_up("the test device stopped during " + path.name + " " + test.name + ": " + device.failure());
            }
            if (system->name == "road" && settings.phases) {
              std::printf("  road %s %s:%s\n", path.name.c_str(), test.name.c_str(),
                          send_phases_since(phases_before).c_str());
            }
          }
        }
        std::printf("  round %d of %d: %s done (%.0f s in, load %s)\n", round + 1, settings.rounds, path.name.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count(),
                    load_average().c_str());
        std::fflush(stdout);
      }
    }
  }
  const auto stages_after = threads_by_name();
  const test_device::DeviceCounters device_after = device.counters();

  std::vector<std::pair<std::string, std::string>> labels;
  for (const Test& test : tests) labels.emplace_back(test.name, test.label);
  const std::vector<Row> rows = table_rows(tests);
  std::vector<Verdict> verdicts;
  const Table table(results, systems);
  for (const PathSpec& path : paths) table.print(path, labels, rows, verdicts);

  std::printf("\nparties (switches/packet rows): ");
  for (const System& system : systems) {
    if (system.parties.empty()) continue;
    std::printf("%s: ", system.label.c_str());
    for (const std::string& party : system.parties) std::printf("%s ", party.c_str());
    std::printf("; ");
  }
  int met = 0;
  for (const Verdict& verdict : verdicts) met += verdict.met;
  std::printf("\ngoals: %d of %zu met (medians of %d rounds)\n", met, verdicts.size(), settings.rounds);
  for (const Verdict& verdict : verdicts) {
    if (!verdict.met) std::printf("  NOT MET  %s: %s\n", verdict.path.c_str(), verdict.what.c_str());
  }

  // Where the road's CPU went during the whole run, by thread name, and where its packets went.
  std::printf("\nthis process's CPU by thread over the run (s):");
  for (const auto& [name, after] : stages_after) {
    const double before = stages_before.contains(name) ? stages_before.at(name).cpu_seconds : 0;
    if (after.cpu_seconds - before >= 0.01) std::printf(" %s %.2f", name.c_str(), after.cpu_seconds - before);
  }
  const auto moved = [](std::uint64_t before, std::uint64_t after) {
    return static_cast<unsigned long long>(after - before);
  };
  std::printf(
      "\nroad packets: up tun read %llu, device sent %llu; down device received %llu, tun written %llu (overtaken "
      "%llu); dropped at the device %llu; %s\n",
      moved(device_before.tun_packets_read, device_after.tun_packets_read),
      moved(device_before.packets_sent, device_after.packets_sent),
      moved(device_before.packets_received, device_after.packets_received),
      moved(device_before.tun_packets_written, device_after.tun_packets_written),
      moved(device_before.tun_segments_overtaken, device_after.tun_segments_overtaken),
      moved(device_before.dropped, device_after.dropped), road->host_line().c_str());
  std::printf("the road's user-space TCP reported %zu peers' delivery figures over the run\n", stack.count());
  std::printf("proxies over the run (each way: offered, lost, held back):\n");
  for (const PathProxy* proxy : all_proxies) {
    const auto stats = proxy->stats();
    std::printf("  %-8s CPU %.1f s; toward the far end %llu, %llu, %llu; back %llu, %llu, %llu\n",
                proxy->name().c_str(), proxy->cpu_seconds(),
                static_cast<unsigned long long>(stats.toward_target.offered),
                static_cast<unsigned long long>(stats.toward_target.lost),
                static_cast<unsigned long long>(stats.toward_target.reordered),
                static_cast<unsigned long long>(stats.toward_client.offered),
                static_cast<unsigned long long>(stats.toward_client.lost),
                static_cast<unsigned long long>(stats.toward_client.reordered));
  }
  std::printf("load average at the end %s\n", load_average().c_str());
  std::fflush(stdout);
  state.counters["goals_met"] = met;
  state.counters["goals"] = static_cast<double>(verdicts.size());

  for (home_lan::process::Child& server : iperf_servers) server.stop(std::chrono::seconds(2));
  baselines.stop();
  ::close(device_ns);
  ::close(home_ns);
  road->stop();
  device_hop.reset();
  host_hop.reset();
  ::close(host_ns);
}
BENCHMARK(BM_MainRoadOverImpairedPaths)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace main_road_bench
