#pragma once
// What the kernel counts for the benchmark: CPU seconds and context switches of threads and
// processes (/proc/<pid>/task/<tid>/stat and status), and, inside a network namespace, the
// TCP retransmissions (/proc/net/snmp, "Tcp: RetransSegs") and an interface's packets
// (/proc/net/dev), read by a thread that joins the namespace.

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace main_road_bench {

// User and system CPU seconds of a process or thread from its stat file; 0 once it is gone.
inline double stat_cpu_seconds(const std::string& stat_path, std::string* name = nullptr) {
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

// Voluntary and involuntary context switches of one thread; 0 once it is gone.
inline double task_switches(const std::string& status_path) {
  std::ifstream status(status_path);
  double switches = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return switches;
}

// Calls `each` with the id of every thread of `pid` ("self" for this process).
inline void for_each_task(const std::string& pid, const std::function<void(const std::string&)>& each) {
  const std::string folder = "/proc/" + pid + "/task";
  DIR* tasks = ::opendir(folder.c_str());
  if (tasks == nullptr) return;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') each(folder + "/" + entry->d_name);
  }
  ::closedir(tasks);
}

// The context switches of every thread of a process.
inline double process_switches(pid_t pid) {
  double total = 0;
  for_each_task(std::to_string(pid), [&](const std::string& task) { total += task_switches(task + "/status"); });
  return total;
}

struct ThreadCounts {
  double cpu_seconds = 0;
  double switches = 0;
};

// This process's threads by name: "relay-7" and "relay-block" count as "relay". Threads that
// ended are not counted.
inline std::map<std::string, ThreadCounts> threads_by_name() {
  std::map<std::string, ThreadCounts> by_name;
  for_each_task("self", [&](const std::string& task) {
    std::string name;
    const double cpu = stat_cpu_seconds(task + "/stat", &name);
    const auto dash = name.find('-');
    ThreadCounts& counts = by_name[dash == std::string::npos ? name : name.substr(0, dash)];
    counts.cpu_seconds += cpu;
    counts.switches += task_switches(task + "/status");
  });
  return by_name;
}

// `read` run by a thread inside the network namespace `netns_fd`.
template <typename Result>
Result in_namespace(int netns_fd, const std::function<Result()>& read) {
  Result result{};
  std::thread([&] {
    if (::setns(netns_fd, CLONE_NEWNET) == 0) result = read();
  }).join();
  return result;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A counter of /proc/net/snmp in the namespace, e.g. ("Tcp", "RetransSegs").
inline double snmp_counter(int netns_fd, const std::string& protocol, const std::string& name) {
  const std::string text = in_namespace<std::string>(netns_fd, [] { return read_text("/proc/thread-self/net/snmp"); });
  std::istringstream lines(text);
  std::string header;
  std::string values;
  while (std::getline(lines, header) && std::getline(lines, values)) {
    if (!header.starts_with(protocol + ":")) continue;
    std::istringstream names(header);
    std::istringstream numbers(values);
    for (std::string field, number; names >> field && numbers >> number;) {
      if (field == name) return std::stod(number);
    }
  }
  return 0;
}

// Packets received and sent by an interface of the namespace.
inline double interface_packets(int netns_fd, const std::string& interface) {
  const std::string text = in_namespace<std::string>(netns_fd, [] { return read_text("/proc/thread-self/net/dev"); });
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != interface) continue;
    std::istringstream fields(line.substr(colon + 1));
    double value[10] = {};
    for (double& field : value) fields >> field;  // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes packets
    return value[1] + value[9];
  }
  return 0;
}

}  // namespace main_road_bench
