#pragma once
// The soak's driver: the test home network and the device in this process, the relay and
// the host in processes of their own; the device fetches, looks names up and downloads for
// the run's time, then floods the host's resolver over TCP. It prints the parties' resident
// sizes per 1,000 connections and per hour, the host's at the checkpoints beside the goal,
// every failed fetch and lookup with its time, and how much the host logged an hour.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace soak {

struct Settings {
  std::chrono::seconds run{1800};
  std::chrono::milliseconds fetch_interval{100};
  std::chrono::milliseconds lookup_interval{1000};
  std::uint64_t bulk_bytes_per_second = 1 << 20;
  int floods = 3;
  std::filesystem::path logs = "soak-logs";
};

// The process's exit status: 0 when nothing failed, 1 otherwise, 77 without namespaces.
int run_driver(const Settings& settings);

}  // namespace soak
