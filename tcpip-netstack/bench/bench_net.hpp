#pragma once
// Kernel-side pieces of the stack's benchmark: a second network namespace served by a
// thread of its own, a veth pair and a TUN-to-TUN relay between the two namespaces, and
// the benchmark's small protocol spoken by kernel clients and servers.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace netstack_bench {

// A thread that lives in a network namespace of its own and runs jobs there.
class NamespaceThread {
 public:
  NamespaceThread();
  ~NamespaceThread();
  // Runs the job in the namespace and waits for it.
  void run(std::function<void()> job);
  int tid() const { return tid_; }

 private:
  void loop();
  std::mutex lock_;
  std::condition_variable changed_;
  std::queue<std::function<void()>> jobs_;
  bool stop_ = false;
  int tid_ = 0;
  bool ready_ = false;
  std::thread thread_;
};

// Runs a shell command (iproute2); aborts the benchmark when it fails.
void must(const std::string& command);

// Pins the calling thread, and every thread it starts later, to the given processors.
void pin_to_cpus(const std::vector<int>& cpus);
// The processors NETSTACK_BENCH_CPUS lists ("a,b,..."), in its order; none when it is unset.
std::vector<int> cpus_from_environment();

// The benchmark's protocol. A client sends a mode byte and an 8-byte length:
// 'U' upload: the server reads that many bytes and answers one byte;
// 'D' download: the server sends that many bytes and closes;
// 'E' echo: the server returns every byte until the end;
// 'C' connect: the client closes its side, then the server closes.
inline constexpr std::uint16_t BENCH_PORT = 5001;

struct Target {
  sockaddr_in address{};
};
Target target(const char* ipv4, std::uint16_t port = BENCH_PORT);

// A kernel server on the namespace thread's side: 32 threads, each serving one connection
// at a time.
class KernelServer {
 public:
  explicit KernelServer(NamespaceThread& where);
  ~KernelServer();

 private:
  int listener_ = -1;
  std::vector<std::thread> acceptors_;
};

// A user-space loss stage on a path (this kernel has no netem): drops packets at a rate
// the benchmark sets, independently each way, and counts the TCP payload bytes offered
// each way, so that a transfer's retransmitted share can be read off. Each direction is
// used by one thread at a time.
class LossyPath {
 public:
  enum Direction : int { TO_SERVER = 0, TO_CLIENT = 1 };

  void set_loss_percent(double percent) {
    loss_ppm_.store(static_cast<std::uint32_t>(percent * 10000), std::memory_order_relaxed);
  }
  // Counts the packet's TCP payload; true when the packet is to be dropped.
  bool drop(Direction direction, std::span<const std::uint8_t> packet);
  std::uint64_t payload_bytes(Direction direction) const {
    return payload_[direction].load(std::memory_order_relaxed);
  }
  std::uint64_t dropped(Direction direction) const {
    return dropped_[direction].load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint32_t> loss_ppm_{0};
  std::mt19937_64 random_[2] = {std::mt19937_64(1), std::mt19937_64(2)};
  std::atomic<std::uint64_t> payload_[2] = {0, 0};
  std::atomic<std::uint64_t> dropped_[2] = {0, 0};
};

// Moves packets between two TUN devices in user space, both ways, through a loss stage
// (first is the client's side).
class TunRelay {
 public:
  TunRelay(int first, int second, LossyPath* loss);
  ~TunRelay();

 private:
  int first_, second_;
  LossyPath* loss_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// --- kernel clients ---

struct Transfer {
  double seconds = 0;
  std::uint64_t bytes = 0;
  bool ok = false;
};

Transfer upload(const Target& target, std::uint64_t bytes);
Transfer download(const Target& target, std::uint64_t bytes);

// What concurrent transfers gave together: whether all completed, and Jain's fairness index of
// their rates (1 when all flows got the same rate).
struct TransferSummary {
  bool ok = true;
  double jain = 1;
};
TransferSummary summarize(const std::vector<Transfer>& transfers);
// Round-trip times in microseconds of `count` exchanges of `size` bytes: back to back, or each
// `spacing` after the one before began, the connection idle in between.
std::vector<double> ping_pong(const Target& target, std::size_t size, std::size_t count,
                              std::chrono::microseconds spacing = {});
// Connections opened and closed per second over `count` of them.
double connection_rate(const Target& target, std::size_t count);
// An open connection in echo mode, for idle measurements; -1 on failure.
int open_idle(const Target& target);

}  // namespace netstack_bench
