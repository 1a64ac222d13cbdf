/*
 * Provides the parts of a TCP benchmark: threads living in private network namespaces, a server on
 * kernel sockets, a relay that passes packets between two TUN devices with optional loss, and
 * clients that measure throughput, round trips and connection rate. A client connects and sends a
 * nine-byte header with a mode letter and a length; serve reads it and then receives, sends,
 * echoes or waits for the close. A KernelServer is set up through NamespaceThread::run, so that
 * its sockets and threads belong to that namespace.
 */
#include "bench_net.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "../tests/support/tun.hpp"
#include "test_support/net_namespace.hpp"

namespace netstack_bench {

namespace bench_net_detail {

using Clock = std::chrono::steady_clock;

// Loops because recv may return fewer bytes than asked for. Fails when the peer closes early, on
// an error, or when the wait set by bound_waits runs out; the buffer may then be partly filled.
bool read_exact(int fd, void* data, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole process.
    const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void bound_waits(int fd) {
  // The limit of 60 seconds applies to each blocking call and not to a whole transfer, so a long
  // run is fine as long as data keeps moving.
  timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

int connect_to(const Target& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because on Linux the send timeout also limits how long connect may
  // block.
  bound_waits(fd);
  // TCP_NODELAY sends small writes at once. With Nagle's algorithm they could wait for an earlier
  // acknowledgement, which would distort the round-trip times.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), sizeof target.address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_header(int fd, char mode, std::uint64_t length) {
  std::uint8_t header[9];
  header[0] = static_cast<std::uint8_t>(mode);
  // The length is copied in the machine's own byte order, and serve reads it back the same way, so
  // both ends must share that order.
  std::memcpy(header + 1, &length, 8);
  return write_exact(fd, header, sizeof header);
}

// Handles one connection from header to end. It owns the descriptor and closes it on both ways
// out.
void serve(int fd) {
  bound_waits(fd);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::uint8_t header[9];
  if (!read_exact(fd, header, sizeof header)) {
    ::close(fd);
    return;
  }
  std::uint64_t length;
  std::memcpy(&length, header + 1, 8);
  std::vector<std::uint8_t> buffer(1 << 16, 'k');
  switch (header[0]) {
    case 'U': {
      std::uint64_t left = length;
      while (left > 0) {
        // Asks for no more than is still due, so the unsigned count cannot drop below zero.
        const ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
      }
      // The uploading client stops its clock on this byte. Its time therefore covers delivery to
      // the server and not just filling the local send buffer.
      write_exact(fd, "k", 1);
      break;
    }
    case 'D': {
      std::uint64_t left = length;
      while (left > 0) {
        // A length of 150,000 goes out as 65,536, 65,536 and 18,928 bytes.
        const std::size_t chunk = std::min<std::uint64_t>(left, buffer.size());
        if (!write_exact(fd, buffer.data(), chunk)) break;
        left -= chunk;
      }
      break;
    }
    case 'E':
      for (;;) {
        // Echoes whatever has arrived without waiting for a full message, so the server need not
        // know the message size. The length in the header is not used in this mode.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !write_exact(fd, buffer.data(), static_cast<std::size_t>(n))) break;
      }
      break;
    default:  // 'C': the client closes first, then the server
      while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
      }
      break;
  }
  ::close(fd);
}

}  // namespace bench_net_detail

using namespace bench_net_detail;

// For setup commands the benchmark cannot run without: a failure prints the command and aborts.
void must(const std::string& command) {
  if (!test_support::run_command(command)) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", command.c_str());
    std::abort();
  }
}

void pin_to_cpus(const std::vector<int>& cpus) {
  // Process id 0 in the call below means the calling thread. Threads it starts later inherit the
  // same CPU set.
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Reads a comma-separated list, so "0,2,5" gives CPUs 0, 2 and 5. An unset or empty variable gives
// an empty list, and an item that is not a number makes std::stoi throw.
std::vector<int> cpus_from_environment() {
  std::vector<int> cpus;
  if (const char* text = std::getenv("NETSTACK_BENCH_CPUS")) {
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) cpus.push_back(std::stoi(item));
  }
  return cpus;
}

NamespaceThread::NamespaceThread() {
  thread_ = std::thread([this] { loop(); });
  std::unique_lock guard(lock_);
  // Returns only once the thread is inside its namespace and tid_ is set, so both can be relied on
  // after construction.
  changed_.wait(guard, [this] { return ready_; });
}

NamespaceThread::~NamespaceThread() {
  {
    std::lock_guard guard(lock_);
    // Changed under the lock so that the worker cannot miss it between testing its condition and
    // going to sleep.
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void NamespaceThread::loop() {
  // On Linux a network namespace belongs to a thread, not to the whole process. Code that opens
  // sockets in this namespace must therefore run as a job here.
  if (!test_support::enter_private_network_namespace()) {
    std::fprintf(stderr, "benchmark needs network namespaces (root)\n");
    std::abort();
  }
  {
    std::lock_guard guard(lock_);
    tid_ = static_cast<int>(::syscall(SYS_gettid));
    ready_ = true;
  }
  changed_.notify_all();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
      // Leaves only when the queue is empty, so jobs queued before the stop are still carried out.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop();
    }
    // Runs without the lock, so other threads can queue work in the meantime.
    job();
  }
}

// Queues a job and blocks until it has finished. It must not be called from a job on the same
// thread: the new job would wait behind the one that is waiting for it.
void NamespaceThread::run(std::function<void()> job) {
  std::mutex done_lock;
  std::condition_variable done_changed;
  bool done = false;
  {
    std::lock_guard guard(lock_);
    // Capturing locals by reference is sound because run does not return before the job has set
    // done.
    jobs_.push([&] {
      job();
      std::lock_guard done_guard(done_lock);
      done = true;
      // Notifies while still holding done_lock. Otherwise run could see done, return and destroy
      // the condition variable while it was being notified.
      done_changed.notify_all();
    });
  }
  changed_.notify_all();
  std::unique_lock guard(done_lock);
  done_changed.wait(guard, [&] { return done; });
}

Target target(const char* ipv4, std::uint16_t port) {
  Target target;
  target.address.sin_family = AF_INET;
  target.address.sin_port = htons(port);
  ::inet_pton(AF_INET, ipv4, &target.address.sin_addr);
  return target;
}

KernelServer::KernelServer(NamespaceThread& where) {
  where.run([this] {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address stays zero, which is INADDR_ANY, so the server listens on all addresses of its
    // namespace.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(BENCH_PORT);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 512) != 0) {
      std::perror("benchmark server");
      std::abort();
    }
    // Started from the namespace's thread, the server threads live there. Each accepts and
    // serves one connection at a time, so no thread is started per connection.
    for (int i = 0; i < 32; ++i) {
      // All 32 threads accept on the same listener, so up to 32 connections are served at once and
      // further ones wait in the listen queue.
      acceptors_.emplace_back([fd = listener_] {
        for (;;) {
          const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          // The destructor's shutdown makes accept fail, which is how these threads end.
          if (connection < 0) return;
          serve(connection);
        }
      });
    }
  });
}

KernelServer::~KernelServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // A thread in the middle of a connection finishes serving it first. The listener is closed only
  // after the joins, so its number cannot be reused while a thread still accepts on it.
  for (auto& acceptor : acceptors_) acceptor.join();
  ::close(listener_);
}

bool LossyPath::drop(Direction direction, std::span<const std::uint8_t> packet) {
  // Counts the payload before deciding on loss, so dropped packets are included in the total.
  payload_[direction].fetch_add(netstack_test::tcp_payload_size(packet), std::memory_order_relaxed);
  const std::uint32_t ppm = loss_ppm_.load(std::memory_order_relaxed);
  // The rate is in parts per million: 10,000 drops about one packet in a hundred, and 1,000,000
  // drops each one. A rate of 0 returns before a random number is drawn.
  if (ppm == 0 || random_[direction]() % 1000000 >= ppm) return false;
  dropped_[direction].fetch_add(1, std::memory_order_relaxed);
  return true;
}

TunRelay::TunRelay(int first, int second, LossyPath* loss) : first_(first), second_(second), loss_(loss) {
  // The pipe gives the destructor a way to wake a thread that is blocked in poll without a
  // timeout.
  if (::pipe(stop_pipe_) != 0) std::abort();
  thread_ = std::thread([this] {
    std::vector<std::uint8_t> buffer(65536);
    pollfd fds[3] = {{first_, POLLIN, 0}, {second_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if ((fds[side].revents & POLLIN) == 0) continue;
        const int from = side == 0 ? first_ : second_;
        const int to = side == 0 ? second_ : first_;
        const auto direction = side == 0 ? LossyPath::TO_SERVER : LossyPath::TO_CLIENT;
        // Empties one device before looking at the other. This needs non-blocking descriptors: the
        // loop ends when read has nothing left, whereas a blocking read would hold up the other
        // direction.
        for (;;) {
          const ssize_t n = ::read(from, buffer.data(), buffer.size());
          if (n <= 0) break;
          // A dropped packet is simply not written to the other side, so TCP has to notice the
          // loss and send the data again.
          if (loss_->drop(direction, std::span(buffer).first(static_cast<std::size_t>(n)))) continue;
          (void)::write(to, buffer.data(), static_cast<std::size_t>(n));
        }
      }
    }
  });
}

TunRelay::~TunRelay() {
  (void)::write(stop_pipe_[1], "x", 1);
  // The pipe is closed only after the thread has ended, because poll still uses it until then. The
  // two devices are left open for their owner.
  thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

Transfer upload(const Target& target, std::uint64_t bytes) {
  Transfer transfer{0, bytes, false};
  // The clock starts before the connection is made, so the handshake is part of the measured time.
  const auto start = Clock::now();
  const int fd = connect_to(target);
  if (fd < 0) return transfer;
  std::vector<std::uint8_t> buffer(1 << 16, 'u');
  bool ok = send_header(fd, 'U', bytes);
  for (std::uint64_t left = bytes; ok && left > 0;) {
    const std::size_t chunk = std::min<std::uint64_t>(left, buffer.size());
    ok = write_exact(fd, buffer.data(), chunk);
    left -= chunk;
  }
  std::uint8_t ack = 0;
  ok = ok && read_exact(fd, &ack, 1);
  transfer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  transfer.ok = ok;
  ::close(fd);
  return transfer;
}

TransferSummary summarize(const std::vector<Transfer>& transfers) {
  TransferSummary summary;
  double sum = 0, squares = 0;
  for (const Transfer& transfer : transfers) {
    summary.ok = summary.ok && transfer.ok;
    const double rate = static_cast<double>(transfer.bytes) / transfer.seconds;
    sum += rate;
    squares += rate * rate;
  }
  // Jain's fairness index: the squared sum of the rates over their count times the sum of their
  // squares. Equal rates give 1; rates of 3 and 1 give 16 / (2 * 10) = 0.8.
  if (!transfers.empty()) summary.jain = sum * sum / (static_cast<double>(transfers.size()) * squares);
  return summary;
}

Transfer download(const Target& target, std::uint64_t bytes) {
  Transfer transfer{0, bytes, false};
  const auto start = Clock::now();
  const int fd = connect_to(target);
  if (fd < 0) return transfer;
  std::vector<std::uint8_t> buffer(1 << 16);
  bool ok = send_header(fd, 'D', bytes);
  std::uint64_t left = bytes;
  while (ok && left > 0) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    // The read is not limited to what is still due, so the subtraction is capped to keep the
    // unsigned count from wrapping.
    left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
  }
  transfer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A connection that ends early leaves bytes outstanding, so the transfer is not counted as
  // successful.
  transfer.ok = ok && left == 0;
  ::close(fd);
  return transfer;
}

// Returns one round-trip time in microseconds per message. The list is shorter than count if the
// connection breaks, and empty if it cannot be opened.
std::vector<double> ping_pong(const Target& target, std::size_t size, std::size_t count,
                              std::chrono::microseconds spacing) {
  std::vector<double> times;
  const int fd = connect_to(target);
  if (fd < 0 || !send_header(fd, 'E', 0)) return times;
  std::vector<std::uint8_t> message(size, 'p');
  times.reserve(count);
  auto next = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (spacing.count() > 0) {
      std::this_thread::sleep_until(next);
      // Advances from the planned time and not from now, so delays do not add up. When a round
      // trip outlasts the spacing, the next one starts at once.
      next += spacing;
    }
    const auto start = Clock::now();
    if (!write_exact(fd, message.data(), size) || !read_exact(fd, message.data(), size)) break;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  return times;
}

// Makes connections one after another. Failed attempts are not counted, but the time they take
// still lowers the rate.
double connection_rate(const Target& target, std::size_t count) {
  const auto start = Clock::now();
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = connect_to(target);
    if (fd < 0) continue;
    std::uint8_t byte;
    // Closing the sending side first makes the server see the end of the stream and close in turn.
    // A recv result of 0 confirms that, so only a full open and close counts.
    if (send_header(fd, 'C', 0) && ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &byte, 1, 0) == 0) ++done;
    ::close(fd);
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns an open connection that the caller must close, or -1. The echo header moves the server
// on to waiting for data, where its own receive timeout ends the connection after 60 idle seconds.
int open_idle(const Target& target) {
  const int fd = connect_to(target);
  if (fd < 0) return -1;
  if (!send_header(fd, 'E', 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace netstack_bench
