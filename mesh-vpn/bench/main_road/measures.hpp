#pragma once
// The measures of one system over the current path: TCP with iperf3 (with or without stress
// on the road's processors), UDP at a fixed rate, and the echo idle (datagrams, or over one TCP
// connection) and under streams. Each reads the system's counters around the run.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home_lan/process.hpp"
#include "home_echo.hpp"
#include "proc_counts.hpp"
#include "settings.hpp"
#include "stack_retransmissions.hpp"
#include "system.hpp"

namespace main_road_bench {

namespace process = home_lan::process;

// Two iperf3 servers on each home address: 2+2 streams run an upload and a download at once.
constexpr std::uint16_t IPERF_PORT = 5201;
constexpr std::uint16_t SECOND_IPERF_PORT = 5202;
constexpr int UDP_PAYLOAD = 1200;  // fits every tunnel's MTU, so no system fragments
constexpr const char* UDP_SOCKET_BUFFER = "4M";  // so that only the tunnel's losses count
constexpr std::chrono::seconds QUIET{2};
constexpr std::chrono::seconds LOAD_LEAD{2};  // streams fill the path before echoes start
// How long the road's stack may take to report a download's peer after its connections.
constexpr std::chrono::seconds STACK_REPORT_LIMIT{5};

class Measures {
 public:
  Measures(const Settings& settings, int device_ns, int home_ns, std::filesystem::path folder,
           StackRetransmissions& stack)
      : settings_(settings), device_ns_(device_ns), home_ns_(home_ns), folder_(std::move(folder)), stack_(stack) {}

  Figures tcp(const System& system, bool download, int streams, bool stress) const {
    std::optional<process::Child> load;
    if (stress) load = start_stress(settings_.seconds + 5);
    const Counters before = counters(system, download);
    std::vector<std::string> arguments = {"-O", "1", "-P", std::to_string(streams)};
    if (download) arguments.push_back("-R");
    add_congestion(arguments);
    const auto answer = iperf(system, IPERF_PORT, arguments, settings_.seconds, "iperf3.json");
    const Counters after = counters(system, download);
    if (load) end_stress(*load);
    Figures figures;
    apply(before, after, figures);
    if (!answer) return figures;
    figures.mbps = (*answer)["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
    // The whole run's bytes, the omitted first second included, as the counters cover it.
    double bytes = 0;
    for (const auto& interval : (*answer)["intervals"]) bytes += interval["sum"].value("bytes", 0.0);
    if (bytes <= 0) return figures;
    const double cpu = after.cpu - before.cpu;
    if (cpu > 0) figures.cpu_per_gb = cpu / (bytes / 1e9);
    if (download && system.stack_sends_downloads) {
      double resent = 0, delivered = 0;
      for (const auto& report : stack_.since(before.at, STACK_REPORT_LIMIT)) {
        resent += report.retransmitted_bytes;
        delivered += report.delivered_bytes;
      }
      if (delivered > 0) figures.retransmitted_mb_per_gb = resent / delivered * 1e3;
    } else {
      const double mss = (*answer)["start"].value("tcp_mss_default", 0.0);
      if (mss > 0) figures.retransmitted_mb_per_gb = (after.resent_segments - before.resent_segments) * mss / bytes * 1e3;
    }
    return figures;
  }

  Figures udp(const System& system, int mbps) const {
    const Counters before = counters(system, false);
    const auto answer = iperf(system, IPERF_PORT,
                              {"-u", "-b", std::to_string(mbps) + "M", "-l", std::to_string(UDP_PAYLOAD), "-w",
                               UDP_SOCKET_BUFFER},
                              settings_.seconds, "iperf3.json");
    const Counters after = counters(system, false);
    Figures figures;
    apply(before, after, figures);
    if (!answer) return figures;
    const auto& received = (*answer)["end"]["sum_received"];
    figures.mbps = received.value("bits_per_second", 0.0) / 1e6;
    figures.loss_percent = received.value("lost_percent", 0.0);
    figures.jitter_ms = received.value("jitter_ms", 0.0);
    return figures;
  }

  // The echoes on an otherwise quiet tunnel: their round trip, the CPU each costs beyond what
  // the tunnel costs with no traffic at all, and the context switches per tunnel packet. Over
  // TCP (`type` SOCK_STREAM) the connection is made before the quiet time.
  Figures idle(const System& system, int type = SOCK_DGRAM) const {
    const int fd = echo_socket(system, type);
    const Counters quiet_start = counters(system, false);
    std::this_thread::sleep_for(QUIET);
    auto [start, end, times, figures] = counted_echoes(system, fd, type == SOCK_STREAM);
    ::close(fd);
    const double quiet_rate = (start.cpu - quiet_start.cpu) / seconds_between(quiet_start, start);
    if (!std::isnan(quiet_rate) && !times.micros.empty()) {
      figures.quiet_cpu_ms_per_s = quiet_rate * 1e3;
      const double echo_cpu = (end.cpu - start.cpu) - quiet_rate * seconds_between(start, end);
      figures.cpu_us_per_echo = echo_cpu * 1e6 / static_cast<double>(times.sent);
    }
    return figures;
  }

  // Echoes while `down` streams download and `up` streams upload, after the streams had time
  // to fill the path; the streams' received rate together.
  Figures loaded(const System& system, int down, int up) const {
    std::vector<std::pair<process::Child, std::filesystem::path>> bulks;
    const auto bulk = [&](std::uint16_t port, int streams, bool download) {
      const auto output = folder_ / ("iperf3-load-" + std::to_string(port) + ".json");
      std::filesystem::remove(output);
      std::vector<std::string> argv = {"/usr/bin/iperf3", "-c", system.target, "-p", std::to_string(port), "-t",
                                       std::to_string(settings_.seconds + 3), "-P", std::to_string(streams), "-J"};
      if (download) argv.push_back("-R");
      add_congestion(argv);
      auto child = process::Child::spawn({.argv = argv, .output = output, .netns_fd = device_ns_});
      if (!child) give_up("iperf3: " + child.error().text);
      bulks.emplace_back(std::move(*child), output);
    };
    if (down > 0) bulk(IPERF_PORT, down, true);
    if (up > 0) bulk(SECOND_IPERF_PORT, up, false);
    std::this_thread::sleep_for(LOAD_LEAD);
    const int fd = echo_socket(system, SOCK_DGRAM);
    Figures figures = counted_echoes(system, fd, false).figures;
    ::close(fd);
    double mbps = 0;
    for (auto& [child, output] : bulks) {
      child.wait_for(std::chrono::seconds(60));
      auto answer = nlohmann::json::parse(process::read_text(output), nullptr, false);
      if (answer.is_discarded() || answer.contains("error")) return figures;
      mbps += answer["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
    }
    figures.mbps = mbps;
    return figures;
  }

  // The echo answers, one second long: whether the system carries at all.
  bool answers(const System& system) const {
    const int fd = echo_socket(system, SOCK_DGRAM);
    const bool answered = !echo_from(fd, 0.01).micros.empty();
    ::close(fd);
    return answered;
  }

 private:
  struct Counters {
    std::chrono::steady_clock::time_point at;
    double cpu = 0;
    std::vector<double> party_switches;
    double tunnel_packets = 0;
    std::vector<double> proxy_cpu;
    double resent_segments = 0;  // by the kernel's TCP in the sender's namespace
  };

  struct Echoed {
    Counters start;
    Counters end;
    EchoTimes times;
    Figures figures;
  };

  // Echoes from `fd` for the run's length with the system's counters read around them.
  Echoed counted_echoes(const System& system, int fd, bool stream) const {
    Echoed run;
    run.start = counters(system, false);
    run.times = echo_from(fd, settings_.seconds, stream);
    run.end = counters(system, false);
    apply(run.start, run.end, run.figures);
    set_echo(run.times, run.figures);
    return run;
  }

  static double seconds_between(const Counters& a, const Counters& b) {
    return std::chrono::duration<double>(b.at - a.at).count();
  }

  Counters counters(const System& system, bool download) const {
    Counters counters;
    counters.at = std::chrono::steady_clock::now();
    counters.cpu = system.cpu_seconds();
    if (system.party_switches) counters.party_switches = system.party_switches();
    if (!system.tunnel_interface.empty()) {
      counters.tunnel_packets = interface_packets(device_ns_, system.tunnel_interface);
    }
    for (const PathProxy* proxy : system.proxies) counters.proxy_cpu.push_back(proxy->cpu_seconds());
    counters.resent_segments = snmp_counter(download ? home_ns_ : device_ns_, "Tcp", "RetransSegs");
    return counters;
  }

  // The figures every run has: the busiest proxy's share of its processor, and the parties'
  // context switches per tunnel packet.
  static void apply(const Counters& before, const Counters& after, Figures& figures) {
    const double elapsed = seconds_between(before, after);
    for (std::size_t i = 0; i < after.proxy_cpu.size() && i < before.proxy_cpu.size(); ++i) {
      const double percent = (after.proxy_cpu[i] - before.proxy_cpu[i]) / elapsed * 100;
      if (std::isnan(figures.proxy_cpu_percent) || percent > figures.proxy_cpu_percent) {
        figures.proxy_cpu_percent = percent;
      }
    }
    const double packets = after.tunnel_packets - before.tunnel_packets;
    if (packets <= 0 || after.party_switches.size() != before.party_switches.size()) return;
    double total = 0;
    for (std::size_t i = 0; i < after.party_switches.size(); ++i) {
      const double per_packet = (after.party_switches[i] - before.party_switches[i]) / packets;
      if (i < std::size(PARTY_SWITCHES)) figures.*PARTY_SWITCHES[i] = per_packet;
      total += per_packet;
    }
    figures.switches_per_packet = total;
  }

  static void set_echo(const EchoTimes& times, Figures& figures) {
    figures.echo_lost_percent = times.lost_percent();
    figures.rtt_us = times.percentile(0.5);
    figures.rtt_p99_us = times.percentile(0.99);
  }

  // A socket of `type` in the device's namespace connected to the system's echo.
  int echo_socket(const System& system, int type) const {
    const int fd = device_socket(type);
    const sockaddr_in to = address_of(system.target, ECHO_PORT);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      give_up("echo socket to " + system.target);
    }
    const int on = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }

  // iperf3 hands -C to its server too, so both ends of a stream send with it.
  void add_congestion(std::vector<std::string>& argv) const {
    if (settings_.tcp_congestion.empty()) return;
    argv.push_back("-C");
    argv.push_back(settings_.tcp_congestion);
  }

  // The iperf3 client in the device's namespace; its JSON answer, or none when it failed. A
  // server still ending the test before refuses the next one as busy; that one is asked
  // again, a second later, a few times.
  std::optional<nlohmann::json> iperf(const System& system, std::uint16_t port, const std::vector<std::string>& arguments,
                                      int seconds, const std::string& file) const {
    const auto output = folder_ / file;
    std::vector<std::string> argv = {"/usr/bin/iperf3", "-c", system.target, "-p", std::to_string(port),
                                     "-t", std::to_string(seconds), "-J", "--connect-timeout", "10000"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::expected<void, std::string> ran;
    nlohmann::json parsed;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      std::filesystem::remove(output);
      ran = process::run({.argv = argv, .output = output, .netns_fd = device_ns_},
                         std::chrono::seconds(seconds + 60));
      parsed = nlohmann::json::parse(process::read_text(output), nullptr, false);
      const bool busy = !parsed.is_discarded() &&
                        parsed.value("error", std::string()).find("server is busy") != std::string::npos;
      if (!busy) break;
    }
    if (!ran || parsed.is_discarded() || parsed.contains("error")) {
      std::fprintf(stderr, "main_road_bench: iperf3 through %s failed: %s\n", system.label.c_str(),
                   parsed.is_discarded() ? (ran ? "no answer" : ran.error().c_str())
                                         : parsed.value("error", std::string("exit status")).c_str());
      return std::nullopt;
    }
    return parsed;
  }

  // stress on the road's processors, as other programs on a home host would be; in a session
  // of its own, so that its workers end with it, and never longer than `seconds`.
  process::Child start_stress(int seconds) const {
    auto child = process::Child::spawn(
        {.argv = {"/usr/bin/setsid", "/usr/bin/taskset", "-c", cpu_text(settings_.road_cpus), "/usr/bin/stress", "-c",
                  std::to_string(settings_.stress_workers), "-t", std::to_string(seconds)},
         .output = folder_ / "stress.log"});
    if (!child) give_up("stress: " + child.error().text);
    return std::move(*child);
  }
  static void end_stress(process::Child& stress) {
    ::kill(-stress.pid(), SIGKILL);
    stress.wait_for(std::chrono::seconds(10));
  }

  int device_socket(int type) const {
    int made = -1;
    std::thread([&] {
      if (::setns(device_ns_, CLONE_NEWNET) == 0) made = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    }).join();
    return made;
  }

  const Settings& settings_;
  int device_ns_;
  int home_ns_;
  std::filesystem::path folder_;
  StackRetransmissions& stack_;
};

}  // namespace main_road_bench
