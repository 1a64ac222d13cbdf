// Shows the allocator policy at work for its test: allocates, writes and frees rounds of
// 48 KiB buffers on the main thread and on a thread of its own, and prints the minor page
// faults each took after a first round ("main <faults> thread <faults> rounds <rounds>").
// A buffer that reuses the pages its predecessor freed takes none.

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace allocator_probe {

constexpr std::size_t BUFFER_BYTES = 48 * 1024;
constexpr int BUFFERS_PER_ROUND = 8;
constexpr int ROUNDS = 200;

long minor_faults_of_this_thread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

void one_round() {
  std::array<void*, BUFFERS_PER_ROUND> buffers{};
  for (void*& buffer : buffers) {
    buffer = std::malloc(BUFFER_BYTES);
    if (buffer == nullptr) std::abort();
    std::memset(buffer, 0x5a, BUFFER_BYTES);
    // Keeps the compiler from dropping the allocation with its writes.
    asm volatile("" : : "r"(buffer) : "memory");
  }
  // Newest first, so each block joins the free top of the heap.
  for (auto it = buffers.rbegin(); it != buffers.rend(); ++it) std::free(*it);
}

long faults_of_rounds() {
  one_round();
  const long before = minor_faults_of_this_thread();
  for (int i = 0; i < ROUNDS; ++i) one_round();
  return minor_faults_of_this_thread() - before;
}

}  // namespace allocator_probe

int main() {
  const long main_faults = allocator_probe::faults_of_rounds();
  long thread_faults = 0;
  std::thread([&thread_faults] { thread_faults = allocator_probe::faults_of_rounds(); }).join();
  std::printf("main %ld thread %ld rounds %d\n", main_faults, thread_faults, allocator_probe::ROUNDS);
  return 0;
}
