// The host program idle: `run` with its backend up, one relay connected and nothing else
// happening. Its process's CPU time (utime+stime from /proc) over a window after it settled,
// as a share of one core, and its resident memory (VmRSS, VmHWM). The relay runs in another
// process, so its CPU is not counted. Goals: at most 0.5 % of a core and at most 40 MB; a
// miss is reported, not failed. Needs root for the test home network's namespaces.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temporary_folder.hpp"

namespace idle_host_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double CPU_GOAL_PERCENT = 0.5;
constexpr double RSS_GOAL_MB = 40.0;
// Generous: the host starts its home network, backend and relay connection on a loaded machine.
constexpr auto CONNECT_BOUND = std::chrono::seconds(180);
constexpr auto SETTLE = std::chrono::seconds(10);
constexpr int DEFAULT_WINDOW_SECONDS = 60;
// The host asks the maker's service, in a loop, whether an account-linking request waits for
// it, pausing 1 s after an answer that came sooner. How long the service holds such a request
// open is the service's choice; the host allows it up to 55 s. The run is measured against a
// service that answers at once (the host's busiest case) and one that holds it this long.
constexpr int INBOX_HOLD_SECONDS = 25;

// The window; VANTOREL_IDLE_SECONDS shortens it while working on the host.
int window_seconds() {
  const char* value = std::getenv("VANTOREL_IDLE_SECONDS");
  const int chosen = value ? std::atoi(value) : 0;
  return chosen > 0 ? chosen : DEFAULT_WINDOW_SECONDS;
}

// The host program as a child: its standard output read for its lines, its standard error
// kept in a file.
class HostProcess {
 public:
  HostProcess(const std::filesystem::path& errors, int inbox_hold_seconds) {
    const std::string hold = std::to_string(inbox_hold_seconds);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execl(IDLE_HOST_PROGRAM, IDLE_HOST_PROGRAM, "--inbox-hold", hold.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    out_ = out[0];
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(30))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // Reads until `line` came, the process ended or the bound passed.
  bool wait_for_line(const std::string& line, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (text_.find(line + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || out_ < 0) return false;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The exit status once the process ended within the bound.
  std::optional<int> wait_exit(Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  std::optional<int> status_;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU clock ticks (utime+stime) and the thread's name from a /proc stat file.
struct ThreadTimes {
  std::string name;
  long long ticks = 0;
  long long switches = 0;  // voluntary and involuntary context switches: how often it woke
};

ThreadTimes read_times(const std::filesystem::path& folder) {
  ThreadTimes times;
  const std::string stat = read_text(folder / "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return times;
  times.name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  // After the name: state is field 3, utime field 14, stime field 15.
  if (values.size() > 12) times.ticks = std::stoll(values[11]) + std::stoll(values[12]);
  std::istringstream status(read_text(folder / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      times.switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return times;
}

// Every thread of the process by its id.
std::map<std::string, ThreadTimes> read_threads(pid_t pid) {
  std::map<std::string, ThreadTimes> threads;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    threads[entry.path().filename().string()] = read_times(entry.path());
  }
  return threads;
}

// A /proc/<pid>/status field in kB, as MB.
double status_mb(pid_t pid, const std::string& field) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

void BM_IdleHostWithOneRelay(benchmark::State& state) {
  auto folder = test_support::TemporaryFolder::create("idle-host-bench-");
  if (!folder) {
    state.SkipWithError(folder.error().c_str());
    return;
  }
  const auto errors = folder->path() / "host.err";
  const int inbox_hold = static_cast<int>(state.range(0));
  state.SetLabel(inbox_hold == 0 ? "service answers the inbox at once"
                                 : "service holds the inbox " + std::to_string(inbox_hold) + " s");
  HostProcess host(errors, inbox_hold);
  if (!host.wait_for_line("relay connected", CONNECT_BOUND)) {
    const auto ended = host.wait_exit(std::chrono::seconds(1));
    const std::string why = ended == 77 ? "network namespaces were refused: run as root"
                                        : "the host never ran with a relay: " + read_text(errors);
    state.SkipWithError(why.c_str());
    return;
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const int window = window_seconds();
  double cpu_percent = 0;
  double wakeups = 0;
  std::map<std::string, ThreadTimes> before;
  std::map<std::string, ThreadTimes> after;
  for (auto _ : state) {
    std::this_thread::sleep_for(SETTLE);
    const auto start = Clock::now();
    const auto first = read_times("/proc/" + std::to_string(host.pid()));
    before = read_threads(host.pid());
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const auto last = read_times("/proc/" + std::to_string(host.pid()));
    after = read_threads(host.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    cpu_percent = 100.0 * static_cast<double>(last.ticks - first.ticks) / static_cast<double>(ticks_per_second) /
                  seconds;
    long long switches = 0;
    for (const auto& [id, times] : after) {
      const auto earlier = before.find(id);
      switches += times.switches - (earlier == before.end() ? 0 : earlier->second.switches);
    }
    wakeups = static_cast<double>(switches) / seconds;
  }
  const double rss = status_mb(host.pid(), "VmRSS");
  const double hwm = status_mb(host.pid(), "VmHWM");
  // Resident memory of the heap and stacks against that of mapped files (the program's own
  // code among them).
  const double anonymous = status_mb(host.pid(), "RssAnon");
  const double mapped = status_mb(host.pid(), "RssFile");
  state.counters["cpu_pct_of_core"] = cpu_percent;
  state.counters["rss_MB"] = rss;
  state.counters["hwm_MB"] = hwm;
  state.counters["rss_anon_MB"] = anonymous;
  state.counters["rss_file_MB"] = mapped;
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["threads"] = static_cast<double>(after.size());
  state.counters["cpu_goal_met"] = cpu_percent <= CPU_GOAL_PERCENT ? 1 : 0;
  state.counters["rss_goal_met"] = std::max(rss, hwm) <= RSS_GOAL_MB ? 1 : 0;

  // Where the time and the wake-ups went, busiest threads first, to tell a timer or a poll.
  struct Busy {
    std::string name;
    long long ticks;
    long long switches;
  };
  std::vector<Busy> busy;
  for (const auto& [id, times] : after) {
    const auto earlier = before.find(id);
    const auto& base = earlier == before.end() ? ThreadTimes{} : earlier->second;
    busy.push_back({times.name + "/" + id, times.ticks - base.ticks, times.switches - base.switches});
  }
  std::sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) {
    return a.ticks != b.ticks ? a.ticks > b.ticks : a.switches > b.switches;
  });
  std::printf("idle host (%s) over %d s: %.3f %% of a core (goal %.1f %%), RSS %.1f MB, peak %.1f MB (goal %.0f MB), "
              "%.1f wake-ups/s over %zu threads\n",
              inbox_hold == 0 ? "inbox answered at once" : "inbox held", window, cpu_percent, CPU_GOAL_PERCENT, rss, hwm, RSS_GOAL_MB, wakeups, after.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(busy.size(), 8); ++i) {
    std::printf("  thread %-24s %5lld ticks %7lld wake-ups\n", busy[i].name.c_str(), busy[i].ticks, busy[i].switches);
  }
  if (cpu_percent > CPU_GOAL_PERCENT) std::printf("idle host: the CPU goal is missed\n");
  if (std::max(rss, hwm) > RSS_GOAL_MB) std::printf("idle host: the memory goal is missed\n");
  std::fflush(stdout);
}
BENCHMARK(BM_IdleHostWithOneRelay)->Arg(0)->Arg(INBOX_HOLD_SECONDS)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace idle_host_bench
