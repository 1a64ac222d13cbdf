#pragma once
// The stack under test for the benchmark: a thread of its own running a current-thread
// runtime with the stack, the pumps between a TUN device and the packet pipe (through a
// loss stage), and a server speaking the benchmark protocol on the stack's streams.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "bench_net.hpp"
#include "netstack_brastack/stack.hpp"

namespace netstack_bench {

class StackHarness {
 public:
  // The TUN device must exist and be configured; the harness adopts its descriptor.
  StackHarness(int tun_fd, netstack_brastack::stack::StackBuilder builder, LossyPath* loss);
  ~StackHarness();

  // CPU time of the stack's thread, in nanoseconds.
  std::uint64_t thread_cpu_ns() const;
  // Heap allocations made on the stack's thread so far, as last seen by its pumps.
  std::uint64_t allocations() const { return allocations_.load(std::memory_order_relaxed); }
  // Packets that went through the pumps, both ways.
  std::uint64_t packets() const { return packets_.load(std::memory_order_relaxed); }
  std::uint64_t open_streams() const { return streams_.load(std::memory_order_relaxed); }

  struct Shared;

 private:
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> allocations_{0};
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> streams_{0};
  Shared* shared_ = nullptr;
};

}  // namespace netstack_bench
