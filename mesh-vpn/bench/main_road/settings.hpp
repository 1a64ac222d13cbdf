#pragma once
// What one run of the main road benchmark measures and where it runs, from the environment
// (see main_road_bench.cpp for the variables).

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace main_road_bench {

[[noreturn]] inline void give_up(const std::string& why) {
  std::fprintf(stderr, "main_road_bench: %s\n", why.c_str());
  std::abort();
}

inline std::string environment(const char* name, const std::string& otherwise = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : otherwise;
}

inline std::vector<std::string> split(const std::string& text, char separator = ',') {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// "0-3,6" as processor numbers.
inline std::vector<int> cpu_list(const std::string& text) {
  std::vector<int> cpus;
  for (const std::string& part : split(text)) {
    const auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

inline std::string cpu_text(const std::vector<int>& cpus) {
  std::string text;
  for (const int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

inline cpu_set_t cpu_set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// The processors this thread may run on.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

struct Settings {
  int rounds = 5;
  int seconds = 5;
  std::vector<std::string> tests;    // empty: all
  std::vector<std::string> systems;  // empty: all
  std::vector<std::string> paths;    // empty: every impaired path
  std::optional<std::uint16_t> mtu;  // the test device's own unless set
  bool demo_road = false;            // the road exactly as `make demo` builds it
  std::vector<int> road_cpus;        // the tunnels, iperf3 and stress
  std::vector<int> proxy_cpus;       // the impairment proxies
  int stress_workers = 0;
  bool phases = false;
  std::string tcp_congestion;  // iperf3's -C for every TCP test; the machine's default unless set

  static Settings from_environment() {
    Settings settings;
    if (environment("ROAD_BENCH") == "short") {
      settings.rounds = 2;
      settings.seconds = 3;
      settings.paths = {"40ms"};
    }
    const std::string rounds = environment("ROAD_BENCH_ROUNDS", environment("ROAD_BENCH_PAIRS"));
    if (!rounds.empty()) settings.rounds = std::max(1, std::stoi(rounds));
    settings.seconds = std::max(2, std::stoi(environment("ROAD_BENCH_SECONDS", std::to_string(settings.seconds))));
    settings.tests = split(environment("ROAD_BENCH_TESTS"));
    settings.systems = split(environment("ROAD_BENCH_SYSTEMS"));
    if (const std::string paths = environment("ROAD_BENCH_PATHS"); !paths.empty()) settings.paths = split(paths);
    if (const std::string mtu = environment("ROAD_BENCH_MTU"); !mtu.empty()) {
      settings.mtu = static_cast<std::uint16_t>(std::stoi(mtu));
    }
    const std::string road = environment("ROAD_BENCH_ROAD", "own");
    if (road != "own" && road != "demo") give_up("ROAD_BENCH_ROAD is own or demo, not " + road);
    settings.demo_road = road == "demo";
    settings.phases = !environment("ROAD_BENCH_PHASES").empty();
    settings.tcp_congestion = environment("ROAD_BENCH_TCP_CC");

    // The proxies on processors of their own, so that they never limit a tunnel: the last two
    // this process may use unless told, the road on the rest.
    const std::vector<int> allowed = allowed_cpus();
    settings.road_cpus = cpu_list(environment("ROAD_BENCH_CPUS"));
    settings.proxy_cpus = cpu_list(environment("ROAD_BENCH_PROXY_CPUS"));
    if (settings.proxy_cpus.empty()) {
      for (const int cpu : allowed) {
        if (std::find(settings.road_cpus.begin(), settings.road_cpus.end(), cpu) == settings.road_cpus.end()) {
          settings.proxy_cpus.push_back(cpu);
        }
      }
      if (settings.road_cpus.empty() && settings.proxy_cpus.size() >= 4) {
        settings.proxy_cpus.erase(settings.proxy_cpus.begin(), settings.proxy_cpus.end() - 2);
      }
      if (settings.proxy_cpus.empty()) settings.proxy_cpus = allowed;
    }
    if (settings.road_cpus.empty()) {
      for (const int cpu : allowed) {
        if (std::find(settings.proxy_cpus.begin(), settings.proxy_cpus.end(), cpu) == settings.proxy_cpus.end()) {
          settings.road_cpus.push_back(cpu);
        }
      }
      if (settings.road_cpus.empty()) settings.road_cpus = allowed;
    }
    // Never more than eight workers: the machine is shared.
    const int workers = static_cast<int>(std::min<std::size_t>(8, settings.road_cpus.size()));
    settings.stress_workers =
        std::clamp(std::stoi(environment("ROAD_BENCH_STRESS_WORKERS", std::to_string(workers))), 1, 8);
    return settings;
  }
  static bool chosen(const std::vector<std::string>& list, const std::string& name) {
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
  }
};

}  // namespace main_road_bench
