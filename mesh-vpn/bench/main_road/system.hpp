#pragma once
// One way from the device to the home, and what a run of it measured.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "path_proxy.hpp"

namespace main_road_bench {

inline const double NOT_MEASURED = std::nan("");

struct System {
  std::string name;    // as ROAD_BENCH_SYSTEMS names it
  std::string label;   // in the table
  std::string target;  // the home server's address this system reaches
  std::function<double()> cpu_seconds;  // of everything on it; NaN for the kernel's link
  std::vector<std::string> parties;     // the programs that carry it, in order
  std::function<std::vector<double>()> party_switches;  // context switches of each party
  std::string tunnel_interface;  // in the device's namespace; empty for the kernel's link
  std::vector<const PathProxy*> proxies;  // on its UDP path
  bool stack_sends_downloads = false;     // the road: the gateway's user-space TCP resends
  bool impairable = true;                 // the kernel's link carries TCP, not UDP
};

struct Figures {
  double mbps = NOT_MEASURED;
  double cpu_per_gb = NOT_MEASURED;
  double retransmitted_mb_per_gb = NOT_MEASURED;
  double proxy_cpu_percent = NOT_MEASURED;  // the busiest proxy thread, of one processor
  double loss_percent = NOT_MEASURED;
  double jitter_ms = NOT_MEASURED;
  double rtt_us = NOT_MEASURED;
  double rtt_p99_us = NOT_MEASURED;
  double echo_lost_percent = NOT_MEASURED;
  double cpu_us_per_echo = NOT_MEASURED;
  double quiet_cpu_ms_per_s = NOT_MEASURED;
  double switches_per_packet = NOT_MEASURED;  // all parties together
  double first_party_switches = NOT_MEASURED;  // per tunnel packet, party by party
  double second_party_switches = NOT_MEASURED;
  double third_party_switches = NOT_MEASURED;
};

inline constexpr double Figures::*PARTY_SWITCHES[] = {&Figures::first_party_switches, &Figures::second_party_switches,
                                                      &Figures::third_party_switches};

}  // namespace main_road_bench
