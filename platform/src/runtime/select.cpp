#include "platform/runtime/select.hpp"

#include <cstdint>

#include "platform/random.hpp"

namespace platform::runtime::detail {

// Fairness, not secrecy: a per-thread xorshift seeded once from the system source.
std::size_t random_branch(std::size_t count) noexcept {
  thread_local std::uint64_t state = random_u64() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::size_t>(state % count);
}

}  // namespace platform::runtime::detail
