// The main road against the tunnels a user would pick instead, in one run on the same
// namespaces: iperf3 (Debian) in the test device's namespace talks to an iperf3 server in the
// test home network through
//   road       the relay mesh (the relay in a namespace of its own over veth) and the host's
//              user-space gateway, the host service as the controller runs it;
//   OpenVPN    user space, UDP, AES-256-GCM, between the device's namespace and the host's;
//   wg-go      WireGuard in user space (Debian's wireguard-go) between the same namespaces;
//   veth       the plain underlay link, the host's kernel forwarding: the ceiling.
// Each tunnel reaches its own address of the home server, so the device's routes pick it.
// Every figure is measured once per system per pair, the systems alternating test by test
// (their order reversed on every other pair); the table shows medians over the pairs, and
// each ratio is the median of the pairs' ratios.
//
// Figures: TCP throughput device->home and home->device with 1 and 8 streams, with CPU
// seconds per GB of everything on each tunnel (the road: the relay, host and device threads
// of this process; a baseline: its two processes; iperf3 itself is counted nowhere); UDP at
// fixed rates device->home (loss, jitter); the round trip of 100 small UDP echoes a second
// to the home, idle (with the CPU they cost, and the tunnel's CPU with no traffic at all) and
// under a TCP download.
//
// By default 5 pairs of 8 s per figure (about half an hour). Environment: ROAD_BENCH=short
// for quick iteration (2 pairs of 3 s); ROAD_BENCH_PAIRS and
// ROAD_BENCH_SECONDS override either mode; ROAD_BENCH_TESTS (comma-separated test names, as
// printed) and ROAD_BENCH_SYSTEMS (road,openvpn,wg,veth) narrow the run; ROAD_BENCH_CPUS
// ("0-3") pins the whole run, tunnels and iperf3 included, to those processors;
// ROAD_BENCH_MTU sets the device tunnel's MTU (the test device's default otherwise);
// ROAD_BENCH_PHASES=1 prints, after each of the road's runs, how many live-session sends
// passed each send phase and their mean time (host and device together: one process).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/main_road/road.hpp"
#include "home_lan/process.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "road_parties.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temporary_folder.hpp"
#include "vpn_baseline/openvpn_tunnel.hpp"
#include "vpn_baseline/wireguard_tunnel.hpp"

namespace main_road_bench {

namespace rt = platform::runtime;
namespace road = mesh_vpn::service::main_road;
namespace process = home_lan::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t IPERF_PORT = 5201;
constexpr int ECHOES_PER_SECOND = 100;
constexpr int QUIET_SECONDS = 2;
constexpr int UDP_PAYLOAD = 1200;  // fits every tunnel's MTU, so no system fragments
constexpr double NOT_MEASURED = std::nan("");

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "main_road_bench: %s\n", why.c_str());
  std::abort();
}

std::string environment(const char* name, const std::string& otherwise = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : otherwise;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

struct Settings {
  int pairs = 5;
  int seconds = 8;
  std::vector<std::string> tests;    // empty: all
  std::vector<std::string> systems;  // empty: all
  std::optional<std::uint16_t> mtu;  // the test device's own unless set

  static Settings from_environment() {
    Settings settings;
    if (environment("ROAD_BENCH") == "short") {
      settings.pairs = 2;
      settings.seconds = 3;
    }
    settings.pairs = std::max(1, std::stoi(environment("ROAD_BENCH_PAIRS", std::to_string(settings.pairs))));
    settings.seconds = std::max(2, std::stoi(environment("ROAD_BENCH_SECONDS", std::to_string(settings.seconds))));
    settings.tests = split(environment("ROAD_BENCH_TESTS"));
    settings.systems = split(environment("ROAD_BENCH_SYSTEMS"));
    if (const std::string mtu = environment("ROAD_BENCH_MTU"); !mtu.empty()) {
      settings.mtu = static_cast<std::uint16_t>(std::stoi(mtu));
    }
    return settings;
  }
  static bool chosen(const std::vector<std::string>& list, const std::string& name) {
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
  }
};

// Pins this process (and so every thread and child it starts later) to a processor list
// such as "0-3" or "0,2,4".
void pin_to(const std::string& list) {
  if (list.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const std::string& part : split(list)) {
    const auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) give_up("ROAD_BENCH_CPUS: cannot pin to " + list);
}

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

// User and system CPU seconds of a process or thread from its stat file; 0 once it is gone.
double stat_cpu_seconds(const std::string& stat_path, std::string* name = nullptr) {
  std::ifstream stat(stat_path);
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Where this process's CPU goes, by thread name: the road's stages run on runtimes named
// after them.
std::map<std::string, double> cpu_by_thread_name() {
  std::map<std::string, double> by_name;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string name;
      const double cpu = stat_cpu_seconds(std::string("/proc/self/task/") + entry->d_name + "/stat", &name);
      // "relay-7" and "relay-block" count as "relay".
      const auto dash = name.find('-');
      by_name[dash == std::string::npos ? name : name.substr(0, dash)] += cpu;
    }
    ::closedir(tasks);
  }
  return by_name;
}

// The network namespace a socket lives in, as a descriptor.
int namespace_of(int socket) {
  const int ns = socket >= 0 ? ::ioctl(socket, SIOCGSKNS) : -1;
  if (socket >= 0) ::close(socket);
  return ns;
}

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  return to;
}

void run_here(const std::string& command, int netns_fd, const std::filesystem::path& log) {
  auto ran = process::run({.argv = {"/bin/sh", "-c", command}, .output = log, .netns_fd = netns_fd}, 30s);
  if (!ran) give_up(command + ": " + ran.error());
}

// The home's echo for every tunnel's address, on one thread whose CPU is counted apart (it
// stands for the home's server, not for any tunnel).
class HomeEcho {
 public:
  HomeEcho(const home_lan::HomeLan& lan, const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
      const int fd = lan.open_home_socket(AF_INET, SOCK_DGRAM);
      const sockaddr_in at = address_of(address, road::ECHO_PORT);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) give_up("echo at " + address);
      fds_.push_back(fd);
    }
    if (::pipe(stop_) != 0) give_up("echo pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~HomeEcho() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    for (const int fd : fds_) ::close(fd);
  }
  double cpu_seconds() const {
    clockid_t clock{};
    timespec used{};
    if (::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &used) != 0) {
      return 0;
    }
    return seconds_of(used);
  }

 private:
  void serve() {
    std::vector<pollfd> waits;
    for (const int fd : fds_) waits.push_back({fd, POLLIN, 0});
    waits.push_back({stop_[0], POLLIN, 0});
    char buffer[2048];
    for (;;) {
      if (::poll(waits.data(), waits.size(), -1) < 0 || waits.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(waits[i].fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got > 0) {
          ::sendto(waits[i].fd, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&from),
                   length);
        }
      }
    }
  }

  std::vector<int> fds_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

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
    std::snprintf(text, sizeof text, " %s %llu x %.0f us;", phase.c_str(),
                  static_cast<unsigned long long>(count),
                  static_cast<double>(changed.total_micros) / static_cast<double>(count));
    line += text;
  }
  return line;
}

// One way from the device to the home.
struct System {
  std::string name;    // as ROAD_BENCH_SYSTEMS names it
  std::string label;   // in the table
  std::string target;  // the home server's address this system reaches
  std::function<double()> cpu_seconds;  // of everything on it; none for the kernel's link
};

struct Figures {
  double mbps = NOT_MEASURED;
  double cpu_per_gb = NOT_MEASURED;
  double loss_percent = NOT_MEASURED;
  double jitter_ms = NOT_MEASURED;
  double rtt_us = NOT_MEASURED;
  double rtt_p90_us = NOT_MEASURED;
  double echo_lost_percent = NOT_MEASURED;
  double cpu_ms_per_s = NOT_MEASURED;
  double quiet_cpu_ms_per_s = NOT_MEASURED;
};

struct Test {
  std::string name;
  std::string label;
  std::function<Figures(const System&)> run;
};

class Bench {
 public:
  Bench(Settings settings, int device_ns, const std::filesystem::path& folder)
      : settings_(std::move(settings)), device_ns_(device_ns), folder_(folder) {}

  // The iperf3 client in the device's namespace; its JSON answer, or none when it failed.
  std::optional<nlohmann::json> iperf(const System& system, const std::vector<std::string>& arguments,
                                      int seconds) const {
    const auto output = folder_ / "iperf3.json";
    std::filesystem::remove(output);
    std::vector<std::string> argv = {"/usr/bin/iperf3", "-c", system.target, "-p", std::to_string(IPERF_PORT),
                                     "-t", std::to_string(seconds), "-J", "--connect-timeout", "10000"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto ran = process::run({.argv = argv, .output = output, .netns_fd = device_ns_},
                            std::chrono::seconds(seconds + 60));
    auto parsed = nlohmann::json::parse(process::read_text(output), nullptr, false);
    if (!ran || parsed.is_discarded() || parsed.contains("error")) {
      std::fprintf(stderr, "main_road_bench: iperf3 through %s failed: %s\n", system.label.c_str(),
                   parsed.is_discarded() ? (ran ? "no answer" : ran.error().c_str())
                                         : parsed.value("error", std::string("exit status")).c_str());
      return std::nullopt;
    }
    return parsed;
  }

  Figures tcp(const System& system, bool download, int streams) const {
    const double cpu_before = system.cpu_seconds();
    std::vector<std::string> arguments = {"-O", "1", "-P", std::to_string(streams)};
    if (download) arguments.push_back("-R");
    const auto answer = iperf(system, arguments, settings_.seconds);
    const double cpu = system.cpu_seconds() - cpu_before;
    Figures figures;
    if (!answer) return figures;
    figures.mbps = (*answer)["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
    // The whole run's bytes, the omitted first second included, as the CPU covers it.
    double bytes = 0;
    for (const auto& interval : (*answer)["intervals"]) bytes += interval["sum"].value("bytes", 0.0);
    if (bytes > 0 && cpu > 0) figures.cpu_per_gb = cpu / (bytes / 1e9);
    return figures;
  }

  Figures udp(const System& system, int mbps) const {
    const auto answer = iperf(system,
                              {"-u", "-b", std::to_string(mbps) + "M", "-l", std::to_string(UDP_PAYLOAD)},
                              settings_.seconds);
    Figures figures;
    if (!answer) return figures;
    const auto& received = (*answer)["end"]["sum_received"];
    figures.mbps = received.value("bits_per_second", 0.0) / 1e6;
    figures.loss_percent = received.value("lost_percent", 0.0);
    figures.jitter_ms = received.value("jitter_ms", 0.0);
    return figures;
  }

  // ECHOES_PER_SECOND small datagrams to the home's echo for `seconds`, each waiting for its
  // answer (up to a second); the median and 90th percentile round trip, and how many went
  // unanswered.
  Figures echo(const System& system, double seconds) const {
    Figures figures;
    const int device_fd = device_socket();
    const sockaddr_in to = address_of(system.target, road::ECHO_PORT);
    if (device_fd < 0 || ::connect(device_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      give_up("echo socket to " + system.target);
    }
    const int count = std::max(1, static_cast<int>(seconds * ECHOES_PER_SECOND));
    const auto spacing = std::chrono::microseconds(1'000'000 / ECHOES_PER_SECOND);
    std::vector<double> times;
    char buffer[64];
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      next += spacing;
      const std::string message = "echo " + std::to_string(i);
      const auto start = Clock::now();
      if (::send(device_fd, message.data(), message.size(), 0) < 0) continue;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 1s - Clock::now()).count();
        pollfd readable{device_fd, POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t got = ::recv(device_fd, buffer, sizeof buffer, 0);
        if (got == static_cast<ssize_t>(message.size()) && std::string(buffer, message.size()) == message) {
          times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          break;
        }
      }
      if (Clock::now() > next) next = Clock::now();
    }
    ::close(device_fd);
    figures.echo_lost_percent = 100.0 * static_cast<double>(count - static_cast<int>(times.size())) / count;
    if (!times.empty()) {
      std::sort(times.begin(), times.end());
      figures.rtt_us = times[times.size() / 2];
      figures.rtt_p90_us = times[times.size() * 9 / 10];
    }
    return figures;
  }

  // The echoes on an otherwise quiet tunnel, with the CPU they cost and what the tunnel
  // costs before them with no traffic at all.
  Figures idle(const System& system) const {
    const auto cpu_rate = [&](const std::function<void()>& during) {
      const double cpu_before = system.cpu_seconds();
      const auto start = Clock::now();
      during();
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      return (system.cpu_seconds() - cpu_before) * 1e3 / elapsed;
    };
    Figures figures;
    const double quiet = cpu_rate([&] { std::this_thread::sleep_for(std::chrono::seconds(QUIET_SECONDS)); });
    const double echoing = cpu_rate([&] { figures = echo(system, settings_.seconds); });
    if (!std::isnan(quiet)) {
      figures.quiet_cpu_ms_per_s = quiet;
      figures.cpu_ms_per_s = echoing;
    }
    return figures;
  }

  // Echoes while one TCP stream downloads from the home, after it had a second to fill the
  // path.
  Figures loaded(const System& system) const {
    const auto output = folder_ / "iperf3-load.json";
    std::filesystem::remove(output);
    auto bulk = process::Child::spawn(
        {.argv = {"/usr/bin/iperf3", "-c", system.target, "-p", std::to_string(IPERF_PORT), "-t",
                  std::to_string(settings_.seconds + 2), "-R", "-J"},
         .output = output,
         .netns_fd = device_ns_});
    if (!bulk) give_up("iperf3: " + bulk.error().text);
    std::this_thread::sleep_for(1500ms);
    Figures figures = echo(system, settings_.seconds);
    bulk->wait_for(std::chrono::seconds(60));
    auto answer = nlohmann::json::parse(process::read_text(output), nullptr, false);
    if (!answer.is_discarded() && !answer.contains("error")) {
      figures.mbps = answer["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
    }
    return figures;
  }

 private:
  int device_socket() const {
    int made = -1;
    std::thread([&] {
      if (::setns(device_ns_, CLONE_NEWNET) == 0) made = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }).join();
    return made;
  }

  Settings settings_;
  int device_ns_;
  std::filesystem::path folder_;
};

double median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return NOT_MEASURED;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One row of the table: a figure of every system, the road's ratio to OpenVPN (and to
// wireguard-go where a stretch goal names it) and the goal.
struct Row {
  std::string test;
  std::string label;
  double Figures::*figure;
  int decimals;
  enum class Goal { None, AtLeast, AtMost, NoMoreThanOpenVpn } goal = Goal::None;
  double bound = 0;
  double stretch_wg = 0;       // road/wg-go at least this
  double stretch_openvpn = 0;  // road/OpenVPN at most this
};

void BM_MainRoadAgainstBaselines(benchmark::State& state) {
  const Settings settings = Settings::from_environment();
  pin_to(environment("ROAD_BENCH_CPUS"));
  if (!test_support::enter_private_network_namespace()) give_up("the benchmark needs network namespaces (run as root)");
  // The transports' periodic summaries would bury the result; VANTOREL_LOG may ask for them.
  const auto filter = platform::log::Filter::parse(environment("VANTOREL_LOG", "error"));
  if (!filter) give_up("VANTOREL_LOG is not a log filter");
  platform::log::set_filter(*filter);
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
  auto lan = home_lan::HomeLan::start(lan_options);
  if (!lan) give_up(lan.error().text);
  road::HomeLink link;
  if (const std::string fault = link.prepare(**lan, folder->path()); !fault.empty()) give_up(fault);
  road::HostRig host;
  if (const std::string fault = host.prepare(folder->path(), link, (*lan)->lan_ipv4()); !fault.empty()) give_up(fault);
  road::RelayNamespace relay_net;
  if (const std::string fault = relay_net.prepare(); !fault.empty()) give_up(fault);

  mesh_vpn_bench::RoadParties parties;
  test_device::DeviceOptions device_options;
  if (settings.mtu) device_options.mtu = *settings.mtu;
  const std::uint16_t device_mtu = device_options.mtu;
  if (const std::string fault = parties.start(relay_net, host, link, std::move(device_options));
      !fault.empty()) {
    give_up(fault);
  }
  test_device::TestDevice& device = parties.device();

  // The baselines: an underlay link from the device's namespace to the host's, each tunnel
  // across it, the host forwarding between the tunnels and the home link.
  const int device_ns = namespace_of(device.open_socket(AF_INET, SOCK_DGRAM));
  const int home_ns = namespace_of((*lan)->open_home_socket(AF_INET, SOCK_DGRAM));
  if (device_ns < 0 || home_ns < 0) give_up("namespace descriptors");
  const auto setup_log = folder->path() / "setup.log";
  run_here("ip link add obd type veth peer name obh netns " + std::to_string(::getpid()) +
               " && ip addr add 172.31.77.2/30 dev obd && ip link set obd up && ip route add " + veth_target +
               "/32 via 172.31.77.1",
           device_ns, setup_log);
  run_here("ip addr add 172.31.77.1/30 dev obh && ip link set obh up && echo 1 > /proc/sys/net/ipv4/ip_forward", -1,
           setup_log);
  run_here(
      "ip route add 10.8.0.0/24 via 192.168.77.1 && ip route add 10.9.0.0/24 via 192.168.77.1 && "
      "ip route add 172.31.77.0/30 via 192.168.77.1",
      home_ns, setup_log);
  auto openvpn = vpn_baseline::OpenVpnTunnel::start(
      {.client_netns_fd = device_ns, .server_underlay_address = "172.31.77.1", .client_routes = {openvpn_target + "/32"}});
  if (!openvpn) give_up(openvpn.error());
  auto wireguard = vpn_baseline::WireGuardTunnel::start(
      {.client_netns_fd = device_ns, .server_underlay_address = "172.31.77.1", .client_routes = {wg_target + "/32"}});
  if (!wireguard) give_up(wireguard.error());
  HomeEcho echo(**lan, {road_target, openvpn_target, wg_target, veth_target});
  // One iperf3 server for each address, bound to it: a UDP test's answers must come from
  // the address the client asked.
  std::vector<process::Child> iperf_servers;
  for (const std::string& address : {road_target, openvpn_target, wg_target, veth_target}) {
    auto server = process::Child::spawn(
        {.argv = {"/usr/bin/iperf3", "-s", "-B", address, "-p", std::to_string(IPERF_PORT)},
         .output = folder->path() / ("iperf3-server-" + address + ".log"),
         .netns_fd = home_ns});
    if (!server) give_up("iperf3 server: " + server.error().text);
    iperf_servers.push_back(std::move(*server));
  }

  const auto processes_cpu = [](const std::vector<pid_t>& pids) {
    double total = 0;
    for (const pid_t pid : pids) total += stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
    return total;
  };
  // The road: this process, less its main thread (the benchmark's own loop and echo client)
  // and the home's echo thread.
  const auto road_cpu = [&echo] {
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    timespec main_thread{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &main_thread);
    return seconds(self.ru_utime) + seconds(self.ru_stime) - seconds_of(main_thread) - echo.cpu_seconds();
  };
  const std::vector<pid_t> openvpn_pids = (*openvpn)->processes();
  const std::vector<pid_t> wg_pids = (*wireguard)->processes();
  std::vector<System> systems;
  for (System system : {System{"road", "road", road_target, road_cpu},
                        System{"openvpn", "OpenVPN", openvpn_target, [&] { return processes_cpu(openvpn_pids); }},
                        System{"wg", "wg-go", wg_target, [&] { return processes_cpu(wg_pids); }},
                        System{"veth", "veth", veth_target, [] { return NOT_MEASURED; }}}) {
    if (Settings::chosen(settings.systems, system.name)) systems.push_back(std::move(system));
  }
  Bench bench(settings, device_ns, folder->path());

  // Every path answers before the first measure (WireGuard's handshake, the road's circuits).
  for (const System& system : systems) {
    bool answered = false;
    for (int attempt = 0; attempt < 60 && !answered; ++attempt) {
      answered = !std::isnan(bench.echo(system, 0.01).rtt_us);
    }
    if (!answered) give_up(system.label + " never echoed");
  }

  const std::vector<Test> all_tests = {
      {"tcp_up1", "TCP device->home, 1 stream", [&](const System& s) { return bench.tcp(s, false, 1); }},
      {"tcp_up8", "TCP device->home, 8 streams", [&](const System& s) { return bench.tcp(s, false, 8); }},
      {"tcp_down1", "TCP home->device, 1 stream", [&](const System& s) { return bench.tcp(s, true, 1); }},
      {"tcp_down8", "TCP home->device, 8 streams", [&](const System& s) { return bench.tcp(s, true, 8); }},
      {"udp200", "UDP device->home at 200 Mbit/s", [&](const System& s) { return bench.udp(s, 200); }},
      {"udp400", "UDP device->home at 400 Mbit/s", [&](const System& s) { return bench.udp(s, 400); }},
      {"rtt_idle", "echo 100/s, idle", [&](const System& s) { return bench.idle(s); }},
      {"rtt_load", "echo 100/s under a 1-stream download", [&](const System& s) { return bench.loaded(s); }},
  };
  std::vector<Test> tests;
  for (const Test& test : all_tests) {
    if (Settings::chosen(settings.tests, test.name)) tests.push_back(test);
  }

  // results[test][system][pair]
  std::map<std::string, std::map<std::string, std::vector<Figures>>> results;
  const auto stages_before = cpu_by_thread_name();
  const test_device::DeviceCounters device_before = device.counters();
  const auto host_before = host.rig.status->snapshot();
  std::printf("main road benchmark: %d pairs of %d s, systems alternating, device tunnel MTU %u\n", settings.pairs,
              settings.seconds, device_mtu);
  std::fflush(stdout);
  for (auto _ : state) {
    for (int pair = 0; pair < settings.pairs; ++pair) {
      for (const Test& test : tests) {
        std::vector<const System*> order;
        for (const System& system : systems) order.push_back(&system);
        if (pair % 2 == 1) std::reverse(order.begin(), order.end());
        for (const System* system : order) {
          const auto phases_before = relay_lib::metrics::METRICS->send_phase_snapshot();
          results[test.name][system->name].push_back(test.run(*system));
          if (system->name == "road" && !environment("ROAD_BENCH_PHASES").empty()) {
            std::printf("  road %s:%s\n", test.name.c_str(), send_phases_since(phases_before).c_str());
          }
        }
      }
      std::printf("  pair %d of %d done\n", pair + 1, settings.pairs);
      std::fflush(stdout);
    }
  }
  const auto stages_after = cpu_by_thread_name();
  const test_device::DeviceCounters device_after = device.counters();
  const auto host_after = host.rig.status->snapshot();

  using Goal = Row::Goal;
  const std::vector<Row> rows = {
      {"tcp_up1", "Mbit/s", &Figures::mbps, 0, Goal::AtLeast, 1.0, 0.5},
      {"tcp_up1", "CPU s/GB", &Figures::cpu_per_gb, 2, Goal::AtMost, 1.5},
      {"tcp_up8", "Mbit/s", &Figures::mbps, 0, Goal::AtLeast, 1.0, 0.5},
      {"tcp_up8", "CPU s/GB", &Figures::cpu_per_gb, 2, Goal::AtMost, 1.5},
      {"tcp_down1", "Mbit/s", &Figures::mbps, 0, Goal::AtLeast, 1.0, 0.5},
      {"tcp_down1", "CPU s/GB", &Figures::cpu_per_gb, 2, Goal::AtMost, 1.5},
      {"tcp_down8", "Mbit/s", &Figures::mbps, 0, Goal::AtLeast, 1.0, 0.5},
      {"tcp_down8", "CPU s/GB", &Figures::cpu_per_gb, 2, Goal::AtMost, 1.5},
      {"udp200", "loss %", &Figures::loss_percent, 2, Goal::NoMoreThanOpenVpn},
      {"udp200", "jitter ms", &Figures::jitter_ms, 3},
      {"udp400", "loss %", &Figures::loss_percent, 2, Goal::NoMoreThanOpenVpn},
      {"udp400", "jitter ms", &Figures::jitter_ms, 3},
      {"rtt_idle", "median RTT us", &Figures::rtt_us, 0, Goal::AtMost, 3.0, 0, 1.5},
      {"rtt_idle", "p90 RTT us", &Figures::rtt_p90_us, 0},
      {"rtt_idle", "CPU ms/s", &Figures::cpu_ms_per_s, 2},
      {"rtt_idle", "quiet CPU ms/s", &Figures::quiet_cpu_ms_per_s, 2},
      {"rtt_load", "median RTT us", &Figures::rtt_us, 0, Goal::AtMost, 1.5},
      {"rtt_load", "echoes lost %", &Figures::echo_lost_percent, 1},
      {"rtt_load", "download Mbit/s", &Figures::mbps, 0},
  };
  const auto system_named = [&](const std::string& name) -> bool {
    return std::any_of(systems.begin(), systems.end(), [&](const System& s) { return s.name == name; });
  };
  // The median of the pairs' ratios road / other.
  const auto ratio = [&](const Row& row, const std::string& other) {
    const auto& road_runs = results[row.test]["road"];
    const auto& other_runs = results[row.test][other];
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(road_runs.size(), other_runs.size()); ++i) {
      if (other_runs[i].*row.figure > 0) ratios.push_back(road_runs[i].*row.figure / other_runs[i].*row.figure);
    }
    return median(ratios);
  };

  std::printf("\n%-38s %-15s", "test", "figure");
  for (const System& system : systems) std::printf(" %9s", system.label.c_str());
  std::printf("  %12s  %-24s %s\n", "road/OpenVPN", "goal", "met");
  for (const Row& row : rows) {
    if (!results.contains(row.test)) continue;
    const auto test = std::find_if(tests.begin(), tests.end(), [&](const Test& t) { return t.name == row.test; });
    std::printf("%-38s %-15s", test->label.c_str(), row.label.c_str());
    std::map<std::string, double> medians;
    for (const System& system : systems) {
      std::vector<double> values;
      for (const Figures& figures : results[row.test][system.name]) values.push_back(figures.*row.figure);
      medians[system.name] = median(values);
      if (std::isnan(medians[system.name])) {
        std::printf(" %9s", "-");
      } else {
        std::printf(" %9.*f", row.decimals, medians[system.name]);
      }
    }
    const bool comparable = system_named("road") && system_named("openvpn");
    const double to_openvpn = comparable ? ratio(row, "openvpn") : NOT_MEASURED;
    if (std::isnan(to_openvpn)) {
      std::printf("  %12s", "-");
    } else {
      std::printf("  %11.2fx", to_openvpn);
    }
    std::string goal;
    std::string met;
    const auto verdict = [](bool held) { return std::string(held ? "yes" : "NO"); };
    switch (row.goal) {
      case Goal::None:
        break;
      case Goal::AtLeast: {
        char text[64];
        std::snprintf(text, sizeof text, ">= %.1fx", row.bound);
        goal = text;
        if (!std::isnan(to_openvpn)) met = verdict(to_openvpn >= row.bound);
        if (row.stretch_wg > 0 && comparable && system_named("wg")) {
          const double to_wg = ratio(row, "wg");
          std::snprintf(text, sizeof text, "; wg-go %.2fx (>= %.1fx)", to_wg, row.stretch_wg);
          goal += text;
          met += std::isnan(to_wg) ? "" : " / " + verdict(to_wg >= row.stretch_wg);
        }
        break;
      }
      case Goal::AtMost: {
        char text[64];
        std::snprintf(text, sizeof text, "<= %.1fx", row.bound);
        goal = text;
        if (!std::isnan(to_openvpn)) met = verdict(to_openvpn <= row.bound);
        if (row.stretch_openvpn > 0) {
          std::snprintf(text, sizeof text, " (stretch <= %.1fx)", row.stretch_openvpn);
          goal += text;
          if (!std::isnan(to_openvpn)) met += " / " + verdict(to_openvpn <= row.stretch_openvpn);
        }
        break;
      }
      case Goal::NoMoreThanOpenVpn:
        goal = "<= OpenVPN's";
        if (comparable && !std::isnan(medians["road"]) && !std::isnan(medians["openvpn"])) {
          met = verdict(medians["road"] <= medians["openvpn"]);
        }
        break;
    }
    std::printf("  %-24s %s\n", goal.c_str(), met.c_str());
    if (row.goal != Goal::None && comparable && !std::isnan(to_openvpn)) {
      state.counters[row.test + "_" + (row.figure == &Figures::cpu_per_gb ? "cpu" : "ratio")] = to_openvpn;
    }
  }

  // Where the road's CPU went during the whole run, by stage, and where its packets went.
  std::printf("\nroad CPU by stage over the run (s):");
  for (const auto& [name, after] : stages_after) {
    const double before = stages_before.contains(name) ? stages_before.at(name) : 0;
    if (after - before >= 0.01) std::printf(" %s %.2f", name.c_str(), after - before);
  }
  const auto moved = [](std::uint64_t before, std::uint64_t after) {
    return static_cast<unsigned long long>(after - before);
  };
  std::printf(
      "\nroad packets: up tun read %llu, device sent %llu, host received %llu; down host sent %llu, device "
      "received %llu, tun written %llu (overtaken %llu); dropped device %llu, host %llu\n",
      moved(device_before.tun_packets_read, device_after.tun_packets_read),
      moved(device_before.packets_sent, device_after.packets_sent),
      moved(host_before.packets_received, host_after.packets_received),
      moved(host_before.packets_sent, host_after.packets_sent),
      moved(device_before.packets_received, device_after.packets_received),
      moved(device_before.tun_packets_written, device_after.tun_packets_written),
      moved(device_before.tun_segments_overtaken, device_after.tun_segments_overtaken),
      moved(device_before.dropped, device_after.dropped), moved(host_before.dropped, host_after.dropped));
  std::fflush(stdout);

  for (process::Child& server : iperf_servers) server.stop(2s);
  wireguard->reset();
  openvpn->reset();
  ::close(device_ns);
  ::close(home_ns);
  parties.stop();
}
BENCHMARK(BM_MainRoadAgainstBaselines)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace main_road_bench
