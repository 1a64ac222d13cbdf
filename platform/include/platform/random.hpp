#pragma once
// The operating system's secure random source (through OpenSSL's DRBG).

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/bytes.hpp"

namespace platform {

// Fills the bytes from the secure random source. A failure of the system generator is
// not recoverable and ends the process.
void random_fill(MutableByteView out);

std::uint64_t random_u64();

// A uniformly distributed value in [0, bound); a bound of 0 gives 0.
std::uint64_t random_below(std::uint64_t bound);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_fill(out);
  return out;
}

}  // namespace platform
