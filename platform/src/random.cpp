#include "platform/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform {

void random_fill(MutableByteView out) {
  // RAND_bytes takes an int length; fill large buffers in steps.
  constexpr std::size_t STEP = 1u << 30;
  for (std::size_t offset = 0; offset < out.size(); offset += STEP) {
    std::size_t length = std::min(STEP, out.size() - offset);
    if (RAND_bytes(out.data() + offset, static_cast<int>(length)) != 1) {
      std::fputs("fatal: the secure random source failed\n", stderr);
      std::abort();
    }
  }
}

std::uint64_t random_u64() {
  std::uint64_t value;
  random_fill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  return value;
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0) return 0;  // an empty range has no value; never divide by zero
  // Rejection sampling keeps the result unbiased.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint64_t value = random_u64();
    if (value < limit) return value % bound;
  }
}

}  // namespace platform
