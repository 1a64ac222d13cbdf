#include "thread_rng.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/constant_time.hpp"
#include "platform/random.hpp"
#include "veltra_proto/chacha_rng.hpp"

namespace veltra_proto {

namespace thread_rng_detail {

constexpr std::size_t BYTES_PER_KEY = 64 * 1024;

// Raised in a child process after fork, so that no generator state is shared with the parent.
std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ThreadGenerator {
  std::optional<ChaCha12Rng> rng;
  std::size_t given = 0;
  std::uint64_t generation = 0;

  ChaCha12Rng& ready(std::size_t wanted) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    const std::uint64_t now_generation = fork_generation.load(std::memory_order_relaxed);
    if (!rng || given + wanted > BYTES_PER_KEY || generation != now_generation) {
      ChaCha12Rng::Seed seed;
      platform::random_fill(seed);
      rng.emplace(seed);
      platform::secure_wipe(seed.data(), seed.size());
      given = 0;
      generation = now_generation;
    }
    given += wanted;
    return *rng;
  }
};

ThreadGenerator& generator() {
  thread_local ThreadGenerator state;
  return state;
}

}  // namespace thread_rng_detail

std::uint32_t thread_random_u32() { return thread_rng_detail::generator().ready(4).next_u32(); }

void thread_random_fill(platform::MutableByteView out) {
  // Large requests are served in pieces, each within one key's allowance.
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), thread_rng_detail::BYTES_PER_KEY);
    thread_rng_detail::generator().ready(n).fill_bytes(out.first(n));
    out = out.subspan(n);
  }
}

}  // namespace veltra_proto
