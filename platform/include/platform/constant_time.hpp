#pragma once
// Comparisons that take the same time whatever the bytes, and wiping that the compiler
// cannot drop.

#include <cstddef>

#include "platform/bytes.hpp"

namespace platform {

// True when both runs have the same length and the same bytes. Only the lengths may
// leak through timing, never where the bytes differ.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites memory with zeros in a way the optimiser keeps.
void secure_wipe(void* data, std::size_t size);

}  // namespace platform
