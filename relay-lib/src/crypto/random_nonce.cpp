#include "random_nonce.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/random.hpp"

namespace relay_lib::crypto::detail {

namespace {

// One request to OpenSSL's DRBG costs about 4 us whatever its size (it re-keys after
// every request), as long as sealing 10 KiB. Nonces are therefore drawn from the same
// source 341 at a time into a per-thread block. Nonces are public, and GCM needs them
// unique, not secret: the block is never served twice, and a forked child refills its
// copy before its first nonce.
constexpr std::size_t BLOCK_BYTES = 4'092;  // 341 nonces

std::atomic<std::uint64_t> fork_generation{0};

void count_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t current_fork_generation() {
  static const bool registered = [] {
    // Only fails without memory; nonces could then repeat in a child, so stop here.
    if (pthread_atfork(nullptr, nullptr, count_fork_in_child) != 0) {
      std::fputs("fatal: cannot register the nonce source's fork handler\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

struct NonceBlock {
  std::array<std::uint8_t, BLOCK_BYTES> bytes;
  std::size_t next = BLOCK_BYTES;  // empty until the first draw
  std::uint64_t fork_generation = 0;
};

}  // namespace

GcmNonce random_nonce() {
  thread_local NonceBlock block;
  const std::uint64_t generation = current_fork_generation();
  if (block.next == BLOCK_BYTES || block.fork_generation != generation) {
    platform::random_fill(block.bytes);
    block.next = 0;
    block.fork_generation = generation;
  }
  GcmNonce nonce;
  std::copy_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(block.next), GCM_NONCE_LEN, nonce.begin());
  block.next += GCM_NONCE_LEN;
  return nonce;
}

}  // namespace relay_lib::crypto::detail
